// Application services of the shell: translocation, alerts, running applications, the quit hook, activities.
#include <gtest/gtest.h>

#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <vector>

#include "standin/appkit.h"
#include "standin/dyld.h"
#include "standin/paths.h"
#include "standin/posix.h"
#include "standin/foundation.h"
#include "standin/security.h"
#include "support.h"

namespace standin {
namespace {

// Makes a URL for a folder from the bytes of `path`, with the length given explicitly. The caller
// owns the result and must release it.
cf::UrlRef folder_url(const std::string& path) {
  return cf::url_create_from_file_system_representation(reinterpret_cast<const std::uint8_t*>(path.data()),
                                                         long(path.size()), true);
}

// Gives the URL's file system path, or an empty text when it cannot be written into the buffer.
std::string path_of(cf::UrlRef url) {
  std::uint8_t buf[4096];
  return cf::url_get_file_system_representation(url, true, buf, sizeof buf) ? reinterpret_cast<char*>(buf) : "";
}

TEST(Translocation, AnswersFromTheScenarioAndFailsWhenScripted) {
  auto s = testing::manual_scenario();
  // The key has no trailing slash while the URL asked about below has one, so the lookup must
  // treat both spellings as the same folder.
  s.translocated["/private/var/folders/T/AppTranslocation/X/d/Cindral.app"] = "/Users/me/Downloads/Cindral.app";
  s.faults.translocation_failures = 1;
  machine::load(s);
  cf::UrlRef moved = folder_url("/private/var/folders/T/AppTranslocation/X/d/Cindral.app/");
  cf::UrlRef plain = folder_url("/Users/me/Downloads/Cindral.app");
  bool is = true;
  Error e;
  // The one scripted failure is used up by this call. The next call asks the same question and
  // succeeds, this time with no place for an error, which is allowed.
  EXPECT_FALSE(security::translocate_is_translocated_url(moved, &is, &e));
  ASSERT_TRUE(security::translocate_is_translocated_url(moved, &is, nullptr));
  EXPECT_TRUE(is);
  // `is` still holds true from the call before, so a false here shows that the answer was really
  // written.
  ASSERT_TRUE(security::translocate_is_translocated_url(plain, &is, nullptr));
  EXPECT_FALSE(is);
  cf::UrlRef original = security::translocate_create_original_path_for_url(moved, nullptr);
  ASSERT_NE(original, nullptr);
  EXPECT_EQ(path_of(original), "/Users/me/Downloads/Cindral.app");
  // A folder that was not translocated has no original path, so the result is null and not the
  // same path again.
  EXPECT_EQ(security::translocate_create_original_path_for_url(plain, &e), nullptr);
  // Eight bytes cannot hold the path. The call must report failure instead of handing back a
  // shortened path.
  std::uint8_t tiny[8];
  EXPECT_FALSE(cf::url_get_file_system_representation(original, true, tiny, sizeof tiny));
  // All three came from functions that create, so each is released once.
  for (auto u : {moved, plain, original}) cf::release(u);
}

TEST(Alerts, AnswerInScriptedOrderAndAreRecorded) {
  auto s = testing::manual_scenario();
  // One answer is scripted for two alerts. The first takes 1001, and the second finds the list
  // empty and gets the default of 1000.
  s.alert_answers = {1001};
  machine::load(s);
  // Drops earlier entries, so the count checked below covers the two alerts alone.
  machine::clear_journal();
  for (long expected : {1001L, 1000L}) {
    appkit::Alert a;
    a.set_message_text("Move?");
    a.set_informative_text("Because.");
    a.add_button_with_title("Move");
    a.add_button_with_title("Don't Move");
    EXPECT_EQ(a.run_modal(), expected);
  }
  const auto j = machine::journal();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0].what, "alert");
  // The record holds the message, the informative text, the buttons in the order they were added,
  // and the answer last.
  EXPECT_EQ(j[0].args, (std::vector<std::string>{"Move?", "Because.", "Move", "Don't Move", "1001"}));
}

TEST(RunningApplications, FoundByBundleIdentifierAndActivationIsRecorded) {
  auto s = testing::manual_scenario();
  // Two instances share one bundle identifier, with another app listed between them. They come
  // back in the scenario's order, 900 before 400, and not sorted by pid.
  s.apps = {{"com.example.me", "Me", 900}, {"com.example.other", "Other", 100}, {"com.example.me", "Me", 400}};
  machine::load(s);
  machine::clear_journal();
  auto found = appkit::running_applications_with_bundle_identifier("com.example.me");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].process_identifier(), 900);
  EXPECT_EQ(found[1].process_identifier(), 400);
  EXPECT_TRUE(found[1].activate_with_options(appkit::kActivateAllWindows));
  ASSERT_EQ(machine::journal().size(), 1u);
  // The pid in the record shows that the second of the two instances was activated, which the
  // shared identifier alone would not tell.
  EXPECT_EQ(machine::journal()[0].args, (std::vector<std::string>{"com.example.me", "400", "1"}));
}

// The added method is a plain function and cannot capture anything, so it passes the reason to the
// test through this variable.
std::optional<std::uint32_t> seen_reason;
// Takes the object, the selector and the sender, as a method of the object runtime does. The
// reason is not an argument: it has to be read from the current Apple event while the request is
// being answered.
std::uint64_t should_terminate(void*, const char* selector, void*) {
  EXPECT_STREQ(selector, "applicationShouldTerminate:");
  auto event = appkit::current_apple_event();
  // Cleared on each call, so a request without a reason leaves nothing from the one before.
  seen_reason.reset();
  if (event) {
    if (auto why = event->attribute_descriptor_for_keyword(fourcc("why?"))) seen_reason = why->enum_code_value;
  }
  // Differs from the `kTerminateNow` given when no method exists, so a cancel proves that the
  // added method was asked.
  return appkit::kTerminateCancel;
}

TEST(QuitHook, AnAddedMethodAnswersQuitRequestsWithTheReasonInTheCurrentEvent) {
  machine::load(testing::manual_scenario());
  auto* delegate = appkit::Application::shared().delegate();
  ASSERT_NE(delegate, nullptr);
  auto* cls = delegate->object_class();
  // Methods stay added for the life of the process, as the object runtime keeps them.
  const bool fresh = cls->method("applicationShouldTerminate:") == nullptr;
  // False when the test is repeated in one process, since the method is then already there and the
  // answer without it can no longer be seen.
  if (fresh) {
    EXPECT_EQ(machine::request_quit(std::nullopt), appkit::kTerminateNow) << "no method yet";
  }
  // Adding succeeds only if the class has no such method yet, so the result must equal `fresh`. In
  // the type text, Q is the unsigned 64-bit result, @ an object and : the selector.
  EXPECT_EQ(cls->add_method("applicationShouldTerminate:", &should_terminate, "Q@:@"), fresh);
  EXPECT_FALSE(cls->add_method("applicationShouldTerminate:", &should_terminate, "Q@:@"));
  EXPECT_EQ(machine::request_quit(fourcc("shut")), appkit::kTerminateCancel);
  EXPECT_EQ(seen_reason, fourcc("shut"));
  // The method runs again but finds no reason, so the "shut" of the request before must be gone.
  machine::request_quit(std::nullopt);
  EXPECT_FALSE(seen_reason);
  EXPECT_FALSE(appkit::current_apple_event()) << "only while a request is answered";

  // Changes the loaded scenario in place. The delegate is looked up again for each question, so
  // the change shows at once.
  machine::edit([](auto& sc) { sc.app_delegate = false; });
  EXPECT_EQ(appkit::Application::shared().delegate(), nullptr);
}

TEST(ApplicationAndActivities, CallsAreRecorded) {
  auto s = testing::manual_scenario();
  s.app_windows = 2;
  machine::load(s);
  machine::clear_journal();
  auto& app = appkit::Application::shared();
  EXPECT_TRUE(app.set_activation_policy(appkit::kActivationPolicyRegular));
  // Each window gets both calls before the next one has its turn, so the two names alternate in
  // the journal checked below.
  for (auto& w : app.windows()) {
    w.deminiaturize(nullptr);
    w.make_key_and_order_front(nullptr);
  }
  app.activate_ignoring_other_apps(true);
  foundation::ProcessInfo::shared().begin_activity(0xFF00EFFFFFull, "streaming");
  std::vector<std::string> what;
  for (auto& r : machine::journal()) what.push_back(r.what);
  EXPECT_EQ(what, (std::vector<std::string>{"set_activation_policy", "window_deminiaturize",
                                            "window_make_key_and_order_front", "window_deminiaturize",
                                            "window_make_key_and_order_front", "activate_ignoring_other_apps",
                                            "activity_begin"}));
  // The options are written in lower-case hexadecimal without leading zeros, and the reason
  // follows them.
  EXPECT_EQ(machine::journal().back().args[1], "0xff00efffff");
  EXPECT_EQ(machine::journal().back().args[2], "streaming");
}

// The test runs with gtest's options: the command line comes back whole, each argument as given, the name first.
TEST(ProcessArguments, AreTheCommandLineAsStarted) {
  const auto args = foundation::ProcessInfo::shared().arguments();
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args[0].find("standin-tests"), std::string::npos) << args[0];
  // The search starts after the program's name, which the check above proved to exist. It finds an
  // option only if the program was started with `--gtest_filter=`, so the test depends on how it
  // is run.
  const bool has_filter = std::any_of(args.begin() + 1, args.end(),
                                      [](const std::string& a) { return a.rfind("--gtest_filter=", 0) == 0; });
  EXPECT_TRUE(has_filter);
}

TEST(Journal, IsAlsoWrittenToTheFileNamedByTheVariable) {
  // A writable array is needed because `mkdtemp` replaces the X characters in place with the name
  // it chose.
  char dir_template[] = "/tmp/cindral-journal-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string file = std::string(dir_template) + "/journal";
  ::setenv(machine::kJournalVariable, file.c_str(), 1);
  // The quotes must come out escaped and the ü as plain UTF-8. Setting the variable in the running
  // process is enough, so it is not read just once at the start.
  machine::note("alert", {"Move \"it\"?", "ü"});
  machine::note("terminate");
  ::unsetenv(machine::kJournalVariable);
  // The variable is gone by now, so this entry must not reach the file. The failed third read
  // below confirms it.
  machine::note("not written");
  std::ifstream in(file);
  std::string first, second, third;
  std::getline(in, first);
  std::getline(in, second);
  // Each entry is one JSON object on a line of its own, with "args" before "what". An entry
  // without arguments still has an empty list.
  EXPECT_EQ(first, R"({"args":["Move \"it\"?","ü"],"what":"alert"})");
  EXPECT_EQ(second, R"({"args":[],"what":"terminate"})");
  EXPECT_FALSE(std::getline(in, third));
  std::filesystem::remove_all(dir_template);
}

TEST(Access, AFolderTheScenarioMakesReadOnlyRefusesWriting) {
  char dir_template[] = "/tmp/cindral-access-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  paths::set_root(dir_template);
  std::filesystem::create_directories(std::string(dir_template) + "/Applications");
  // The scenario names the folder with a trailing slash and the question below uses a doubled
  // leading one, so both must be simplified before they are compared.
  auto s = machine::parse_scenario(R"({"read_only_folders": ["/Applications/"]})");
  ASSERT_TRUE(s.ok());
  // The default scenario comes first to show that the folder can be written to. The later refusal
  // is then due to the scenario and not to the folder on disk.
  machine::load(machine::default_scenario());
  EXPECT_TRUE(posix::access_writable("/Applications"));
  // A folder that does not exist is not writable either, even with nothing forbidden.
  EXPECT_FALSE(posix::access_writable("/Missing"));
  machine::load(s.value());
  EXPECT_FALSE(posix::access_writable("//Applications"));
  std::filesystem::remove_all(dir_template);
}

TEST(ReadFolder, TheScenarioFailsReadsBeforeTheEntriesAndTheListingGoesOn) {
  char dir_template[] = "/tmp/cindral-folder-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  paths::set_root(dir_template);
  std::filesystem::create_directories(std::string(dir_template) + "/Applications/W/inner");
  std::ofstream(std::string(dir_template) + "/Applications/W/file");
  auto s = machine::parse_scenario(R"({"unreadable_entries": {"/Applications/W/": 2}})");
  ASSERT_TRUE(s.ok());
  // The failed reads in order, then the names (in the system's order, so sorted here).
  const auto names = [](const posix::FolderListing& listing) {
    std::vector<std::string> failed, read;
    // An entry with an error goes to `failed` as the error's message, and one without goes to
    // `read` as its name.
    for (const auto& e : listing.entries) (e.error ? failed : read).push_back(e.error ? e.error.message() : e.name);
    std::sort(read.begin(), read.end());
    failed.insert(failed.end(), read.begin(), read.end());
    return failed;
  };
  machine::load(s.value());
  const auto listing = posix::read_folder("/Applications/W");
  // The listing's own error is for a folder that cannot be opened. Single failed reads are kept in
  // the entries and do not set it.
  EXPECT_FALSE(listing.error);
  // Two scripted failures come before the two real entries, "file" and "inner". A failed read does
  // not use up an entry.
  ASSERT_EQ(listing.entries.size(), 4u);
  EXPECT_TRUE(listing.entries[0].error && listing.entries[1].error);  // the failed reads come first
  EXPECT_EQ(names(listing), (std::vector<std::string>{std::error_code(EIO, std::system_category()).message(),
                                                       std::error_code(EIO, std::system_category()).message(),
                                                       "file", "inner"}));
  // With no failures scripted the same folder gives its two names alone.
  machine::load(machine::default_scenario());
  EXPECT_EQ(names(posix::read_folder("/Applications/W")), (std::vector<std::string>{"file", "inner"}));
  const auto missing = posix::read_folder("/Applications/Missing");
  // A missing folder is an error of the whole listing, with no entries at all.
  EXPECT_EQ(missing.error, std::error_code(ENOENT, std::system_category()));
  EXPECT_TRUE(missing.entries.empty());
  std::filesystem::remove_all(dir_template);
}

TEST(FullSync, FlushesAndIsRecordedUntilTheScenarioRefuses) {
  char dir_template[] = "/tmp/cindral-sync-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string file = std::string(dir_template) + "/file";
  std::ofstream(file) << "x";
  // Opened for reading only, which is enough to sync a file. The same descriptor serves both
  // halves of the test.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto s = machine::parse_scenario(R"({"faults": {"sync_failures": 1}})");
  ASSERT_TRUE(s.ok());
  machine::load(s.value());
  machine::clear_journal();
  // Cleared so that the EIO found afterwards must come from the call.
  errno = 0;
  EXPECT_EQ(posix::full_fsync(fd), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(posix::full_fsync(fd), 0);  // one failure was scripted
  const auto journal = machine::journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].what, "full_fsync");
  // The calls get only a descriptor, yet the journal names the file's path. A failure adds a
  // second argument, while a success leaves the path alone.
  EXPECT_EQ(journal[0].args, (std::vector<std::string>{file, "failed"}));
  EXPECT_EQ(journal[1].args, (std::vector<std::string>{file}));

  // A file system without the full flush: every full sync is unsupported, and the plain one shares the count of
  // failures.
  s = machine::parse_scenario(R"({"faults": {"full_sync_unsupported": true, "sync_failures": 1}})");
  ASSERT_TRUE(s.ok());
  machine::load(s.value());
  machine::clear_journal();
  // An unsupported full sync does not use up the scripted failure. The plain sync after it takes
  // that one failure with EIO, the next full sync is unsupported again, and the last plain sync
  // succeeds.
  EXPECT_EQ(posix::full_fsync(fd), -1);
  EXPECT_EQ(errno, ENOTSUP);
  EXPECT_EQ(posix::fsync(fd), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(posix::full_fsync(fd), -1);
  EXPECT_EQ(errno, ENOTSUP);
  EXPECT_EQ(posix::fsync(fd), 0);
  ::close(fd);
  const auto unsupported = machine::journal();
  // Refused calls are recorded as well, so the four calls make four entries.
  ASSERT_EQ(unsupported.size(), 4u);
  EXPECT_EQ(unsupported[0].what, "full_fsync");
  EXPECT_EQ(unsupported[0].args, (std::vector<std::string>{file, "unsupported"}));
  EXPECT_EQ(unsupported[1].what, "fsync");
  EXPECT_EQ(unsupported[1].args, (std::vector<std::string>{file, "failed"}));
  EXPECT_EQ(unsupported[3].what, "fsync");
  EXPECT_EQ(unsupported[3].args, (std::vector<std::string>{file}));
  machine::load(machine::default_scenario());
  std::filesystem::remove_all(dir_template);
}

// The file calls take macOS paths: the fixed places land under the root, any other path (a path already under the
// root included) is used as given.
TEST(FileCalls, MapTheFixedPlacesInsideAndLeaveOtherPathsAsGiven) {
  namespace fs = std::filesystem;
  char dir_template[] = "/tmp/cindral-files-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const fs::path tmp = dir_template;
  // The root is a subfolder of the temporary folder, which leaves space beside it for paths that
  // lie outside the root.
  const fs::path root = tmp / "root";
  paths::set_root(root);
  fs::create_directories(root / "Applications");
  // `mac` is the path given to the calls and `on_disk` is where the file must land. The second
  // case needs simplifying, the third is already under the root and must not be mapped twice, and
  // the fourth lies outside.
  struct Case {
    fs::path mac;
    fs::path on_disk;
    foundation::Relationship to_applications;
  } cases[] = {
      {"/Applications/Cindral.app", root / "Applications/Cindral.app", foundation::Relationship::contains},
      {"/Applications//Tools/./X.app", root / "Applications/Tools/X.app", foundation::Relationship::contains},
      {root / "Applications/Y.app", root / "Applications/Y.app", foundation::Relationship::contains},
      {tmp / "elsewhere/Cindral.app", tmp / "elsewhere/Cindral.app", foundation::Relationship::other},
  };
  auto& files = foundation::FileManager::default_manager();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mac.string());
    // Asked before the item exists, so the answer cannot depend on finding it on disk.
    EXPECT_EQ(files.get_relationship(foundation::Directory::applications, c.mac), c.to_applications);
    // The result is an error code, so false means success. The true asks for missing parents too,
    // such as the Tools folder of the second case.
    ASSERT_FALSE(files.create_directory(c.mac / "Contents", true));
    EXPECT_TRUE(fs::is_directory(c.on_disk / "Contents"));
    // Created with mode 0600 so that the later change to 0755 can be seen on disk.
    const int fd = posix::open(c.mac / "Contents/a", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    struct ::stat st;
    EXPECT_EQ(posix::stat(c.mac / "Contents/a", &st), 0);
    EXPECT_EQ(posix::chmod(c.mac / "Contents/a", 0755), 0);
    EXPECT_EQ(fs::status(c.on_disk / "Contents/a").permissions(), static_cast<fs::perms>(0755));
    // With flags of 0 this is a plain rename, so the old name is gone afterwards.
    EXPECT_EQ(posix::renamex_np(c.mac / "Contents/a", c.mac / "Contents/b", 0), 0);
    EXPECT_EQ(posix::lstat(c.mac / "Contents/a", &st), -1);
    // "b" is empty, as nothing was written to it, and "c" holds one byte. After the swap "b" must
    // have size 1, whereas a plain rename onto "c" would leave no "b".
    std::ofstream(c.on_disk / "Contents/c") << "c";
    EXPECT_EQ(posix::renamex_np(c.mac / "Contents/b", c.mac / "Contents/c", posix::kRenameSwap), 0);
    EXPECT_EQ(fs::file_size(c.on_disk / "Contents/b"), 1u);  // the two were exchanged
    // A file and an empty folder, to tell the two calls apart: `unlink` takes only the file, while
    // `remove` takes the folder as well.
    std::ofstream(c.on_disk / "Contents/d") << "d";
    fs::create_directory(c.on_disk / "Contents/e");
    EXPECT_EQ(posix::unlink(c.mac / "Contents/e"), -1);  // never a folder
    EXPECT_EQ(posix::unlink(c.mac / "Contents/d"), 0);
    EXPECT_EQ(posix::remove(c.mac / "Contents/e"), 0);   // an empty folder
    EXPECT_EQ(posix::remove(c.mac / "Contents/c"), 0);
    // "b" is still inside, so the folder must stay.
    EXPECT_EQ(posix::remove(c.mac / "Contents"), -1);    // not empty
    EXPECT_FALSE(fs::exists(c.on_disk / "Contents/d"));
    EXPECT_FALSE(fs::exists(c.on_disk / "Contents/e"));
    EXPECT_FALSE(fs::exists(c.on_disk / "Contents/c"));
    // Unlike `posix::remove`, this deletes the item with all it contains, here the Contents folder
    // and "b". False again means no error.
    EXPECT_FALSE(files.remove_item(c.mac));
    EXPECT_FALSE(fs::exists(c.on_disk));
  }
  // The folder itself is `same` and not `contains`, both by its macOS path and by its place on
  // disk.
  EXPECT_EQ(files.get_relationship(foundation::Directory::applications, "/Applications"),
            foundation::Relationship::same);
  EXPECT_EQ(files.get_relationship(foundation::Directory::applications, root / "Applications"),
            foundation::Relationship::same);
  // The comparison goes by whole path components, so a name that merely starts with
  // "/Applications" is not inside it.
  EXPECT_EQ(files.get_relationship(foundation::Directory::applications, "/Applications2/x"),
            foundation::Relationship::other);
  // The test program lies outside the root: its path comes back as the system gives it.
  EXPECT_EQ(dyld::executable_path(), fs::read_symlink("/proc/self/exe"));
  fs::remove_all(tmp);
}

}  // namespace
}  // namespace standin
