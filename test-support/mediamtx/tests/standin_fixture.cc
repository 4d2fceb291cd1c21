#include "standin_fixture.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// POSIX leaves the declaration of this variable to the program that uses it.
extern char** environ;

namespace standin_test {
namespace fs = std::filesystem;

// mkdtemp() replaces the six X characters in place, so the template has to be a writable string
// and holds the final path afterwards.
TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "mediamtx-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

// The overload with an error code is used because a destructor must not throw; a folder that
// cannot be removed is left behind silently.
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// Binds to port 0, which makes the system choose, and reads the choice back with getsockname().
// All four sockets stay open until every port is known, so the three TCP ports differ from each
// other; the UDP port has a number space of its own.
Ports free_ports() {
  auto bound = [](int type) {
    // Close-on-exec keeps a child spawned by another thread from inheriting the socket and holding
    // the port.
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("bind failed");
    return fd;
  };
  auto port_of = [](int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  };
  // The order follows the members of Ports: API, RTSP and WebRTC over TCP, then media over UDP.
  int fds[4] = {bound(SOCK_STREAM), bound(SOCK_STREAM), bound(SOCK_STREAM), bound(SOCK_DGRAM)};
  Ports p{port_of(fds[0]), port_of(fds[1]), port_of(fds[2]), port_of(fds[3])};
  // The child can bind the ports only once they are given up here. From then on nothing reserves
  // them.
  for (int fd : fds) ::close(fd);
  return p;
}

// Tests edit this text by searching for exact fragments, line ends included, so its wording and
// layout matter to them. The token and secret are put between double quotes without escaping and
// so must not contain a quote or a backslash. `paths` comes last, and a test may append a further
// top-level key after it.
std::string config_text(const Ports& p, const std::string& token, const std::string& secret) {
  std::ostringstream o;
  o << "logLevel: warn\n"
       "logDestinations: [stdout]\n"
       "writeQueueSize: 1024\n"
       "authMethod: internal\n"
       "authInternalUsers:\n"
       "  - user: app\n"
       "    pass: \"" << token << "\"\n"
       "    permissions: [{action: publish}]\n"
       "  - user: local\n"
       "    pass: \"" << secret << "\"\n"
       "    ips: [127.0.0.1/32]\n"
       "    permissions: [{action: read}, {action: api}]\n"
       "api: yes\n"
       "apiAddress: 127.0.0.1:" << p.api << "\n"
       "apiAllowOrigins: []\n"
       "rtsp: yes\n"
       "rtspTransports: [tcp]\n"
       "rtspEncryption: \"no\"\n"
       "rtspAddress: 127.0.0.1:" << p.rtsp << "\n"
       "rtmp: no\nhls: no\nsrt: no\nmoq: no\nplayback: no\nmetrics: no\npprof: no\n"
       "webrtc: yes\n"
       "webrtcAddress: 127.0.0.1:" << p.webrtc << "\n"
       "webrtcEncryption: no\n"
       "webrtcAllowOrigins: []\n"
       "webrtcLocalUDPAddress: 127.0.0.1:" << p.udp << "\n"
       "webrtcLocalTCPAddress: ''\n"
       "webrtcIPsFromInterfaces: yes\n"
       "webrtcICEServers2: []\n"
       "paths:\n"
       "  all_others:\n";
  return o.str();
}

// A file that is missing or cannot be opened reads as an empty string, the same as an empty file.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream o;
  o << in.rdbuf();
  return o.str();
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Builds the child's environment and argument list, then spawns it with descriptors 0 to 2
// redirected. `argv` must have at least one entry. A name without a slash, such as "ffmpeg", is
// looked up in PATH.
Child::Child(std::vector<std::string> argv, const std::map<std::string, std::optional<std::string>>& env,
             const std::string& out_file, const std::string& err_file) {
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string v = *e;
    // Inherited variables named in `env` are dropped whether they are to be replaced or removed;
    // the loop below adds back only those with a value. With A=1 inherited, {A: "2"} leaves a
    // single A=2 and {A: nullopt} leaves none.
    if (!env.count(v.substr(0, v.find('=')))) vars.push_back(v);
  }
  for (const auto& [k, v] : env)
    if (v) vars.push_back(k + "=" + *v);
  // These arrays point into the strings of `vars` and `argv`, so neither vector may change until
  // the spawn is done. Both arrays need a null pointer at the end.
  std::vector<char*> envp, args;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // With /dev/null as standard input the child sees end of file at once and cannot take input from
  // the terminal running the tests.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The signal mask and ignored signals survive an exec. A child that inherited a blocked SIGTERM
  // would not react to stop(), and one that inherited an ignored SIGPIPE would behave differently
  // from one started from a shell.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The mask and the default set take effect only with these flags.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp() returns the error number itself instead of setting errno.
  if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
  pid_ = pid;
}

// Once reaped, the pid may belong to another process, so it must not be signalled. A pid of -1
// must not reach kill() either, where it would address every process this one may signal.
Child::~Child() {
  if (reaped_ || pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // SIGKILL cannot be caught or ignored, so the blocking wait that follows ends, and it leaves no
  // zombie.
  int status;
  ::waitpid(pid_, &status, 0);
}

// Polls every 5 ms without blocking. The child is checked before the clock, so even a wait of 0 ms
// notices one that has already exited. The status is given out once; later calls return nothing
// straight away.
std::optional<int> Child::wait_for(int ms) {
  if (reaped_) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return status;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Child::signal(int sig) const {
  if (!reaped_) ::kill(pid_, sig);
}

// The members are declared as folder, ports, child, so on destruction the child is killed first
// and the folder it writes to is removed after it.
Standin::Standin(std::map<std::string, std::string> faults, std::string config) : ports_(free_ports()) {
  if (config.empty()) config = config_text(ports_, kToken, kSecret);
  write_text(dir_.file("mediamtx.yml"), config);
  std::map<std::string, std::optional<std::string>> env;
  // Nothing of the caller's own fault settings leaks in.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string v = *e;
    // An empty optional tells Child to remove the variable.
    if (v.rfind("MEDIAMTX_STANDIN_", 0) == 0) env[v.substr(0, v.find('='))] = std::nullopt;
  }
  // Set before the faults are applied, so a test that passes its own LOG value replaces this one.
  // Fault names come without the prefix: SLOW becomes MEDIAMTX_STANDIN_SLOW.
  env["MEDIAMTX_STANDIN_LOG"] = dir_.file("requests.log");
  for (const auto& [k, v] : faults) env["MEDIAMTX_STANDIN_" + k] = v;
  child_.emplace(std::vector<std::string>{support_program("mediamtx-standin"), dir_.file("mediamtx.yml")}, env,
                 dir_.file("out"), dir_.file("err"));
}

// A refused connection or a time-out gives status 0 and is simply tried again. Each request is
// capped at 500 ms, so one that hangs delays the result by no more than about that beyond the 5 s.
bool Standin::ready() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    Call c;
    c.url = api("v3/paths/list");
    c.basic = local_user();
    c.timeout_ms = 500;
    if (http(c).status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int Standin::stop() {
  child_->signal(SIGTERM);
  return exit_code();
}

// -1 stands both for a child still running after `ms` and for one ended by a signal. The exit can
// be collected once, so a second call after a successful one also gives -1.
int Standin::exit_code(int ms) {
  auto status = child_->wait_for(ms);
  if (!status || !WIFEXITED(*status)) return -1;
  return WEXITSTATUS(*status);
}

// `path` comes without a leading slash, since one is added here.
std::string Standin::api(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(ports_.api) + "/" + path;
}

std::string Standin::webrtc(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(ports_.webrtc) + "/" + path;
}

std::string Standin::rtsp(const std::string& user_pass, const std::string& path) const {
  return "rtsp://" + user_pass + "@127.0.0.1:" + std::to_string(ports_.rtsp) + "/" + path;
}

std::pair<std::string, std::string> local_user() { return {"local", Standin::kSecret}; }

namespace {

// libcurl may deliver a body in several pieces, so they are appended. Returning anything but the
// size received would abort the transfer.
size_t collect_body(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// libcurl calls this once per header line. The status line has no colon and is passed over, and a
// header that occurs twice keeps its last value. "Location: /sess/whep/x\r\n" is stored as
// "location" with the value "/sess/whep/x".
size_t collect_header(char* data, size_t size, size_t n, void* user) {
  std::string line(data, size * n);
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    // The cast matters because tolower() is undefined for negative values, which a plain char can
    // have.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(user))[name] = value;
  }
  return size * n;
}

}  // namespace

// Makes one blocking request on a fresh handle, so no connection or credentials carry over between
// calls.
Answer http(const Call& call) {
  Answer a;
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const auto& h : call.headers) headers = curl_slist_append(headers, h.c_str());
  std::string userpwd;
  curl_easy_setopt(curl, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  // Keeps proxy settings in the environment from diverting requests meant for 127.0.0.1.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, call.timeout_ms);
  if (call.basic) {
    userpwd = call.basic->first + ":" + call.basic->second;
    curl_easy_setopt(curl, CURLOPT_USERPWD, userpwd.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
  }
  // A POST without a body still has to go through here: the custom request above changes only the
  // method word, and setting the post fields is what makes libcurl send a body, even one of length
  // 0.
  if (!call.body.empty() || call.method == "POST") {
    // libcurl keeps this pointer without copying, so the body must live until the transfer is
    // done. The explicit size lets it contain null bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(call.body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &a.headers);
  // The status is read only after a complete transfer. An answer cut off by the time-out therefore
  // counts as status 0, even if its status line had arrived.
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &a.status);
  // Also filled in after a failure, so a test can tell a time-out from an instant refusal.
  curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME, &a.seconds);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return a;
}

// `-re` feeds the generated picture and tone at real speed, so one second of media takes about a
// second to send. If FFmpeg has not ended after 20 s the result is -1 and the Child destructor
// kills it.
int publish_with_ffmpeg(const std::string& url, const std::string& log_file) {
  Child ffmpeg({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                "testsrc=size=640x360:rate=30", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t",
                "1", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "libopus", "-f", "rtsp", "-rtsp_transport",
                "tcp", url},
               {}, "/dev/null", log_file);
  auto status = ffmpeg.wait_for(20000);
  if (!status || !WIFEXITED(*status)) return -1;
  return WEXITSTATUS(*status);
}

std::string support_program(const std::string& name) { return std::string(CINDRAL_SUPPORT_BIN) + "/" + name; }

}  // namespace standin_test
