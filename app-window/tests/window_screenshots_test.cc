// Every state of the window rendered once: a few pixels of each are checked, and with CINDRAL_SCREENSHOTS set to
// a folder each picture is also written there as PNG for a person to look at.
#include <QDir>

#include <cstdlib>
#include <functional>

#include "window_fixture.h"

namespace {

using window_testing::WindowTest;

struct Probe {
  int x, y;
  const char* colour;
};

// The name serves as the PNG's file name and as the label in failure messages, so it has to be
// unique and fit for a file name.
struct Shot {
  const char* name;
  // Receives an empty View by reference and may either apply events to it or replace it whole, as
  // the card shots do.
  std::function<void(view::View&)> build;
  std::vector<Probe> probes;
};

// Builds the card by the events that lead to it, links before status. The shots pass kind 1 with a
// live line, 3 with an error and 0 with a stopped stream.
view::View card(std::uint8_t kind, const char* status) {
  view::View v;
  v.apply(view::Event{view::Event::Ok{"Screen recording allowed"}});
  v.apply(view::Event{view::Event::Links{"https://cindral.example/s/4kq7n2m5xw3ab6yc8dzefgh", "https://cindral.example/s/4kq7n2m5xw3ab6yc8dzefgh#hostkey"}});
  v.apply(view::Event{view::Event::Status{kind, status}});
  return v;
}

class Screenshots : public WindowTest {};

TEST_F(Screenshots, EveryState) {
  const Shot shots[] = {
      {"starting",
       [](view::View& v) {
         v.apply(view::Event{view::Event::Ok{"Screen recording allowed"}});
         // At 60% the rose fill covers x = 20 but has not reached x = 300, where the probe expects
         // the bare track.
         v.apply(view::Event{view::Event::Progress{60, "Downloading 0.6.0… 60%"}});
         v.apply(view::Event{view::Event::Notice{"14:02 The microphone is not allowed; streaming without it."}});
       },
       {{350, 10, "#0B0B0D"}, {20, 66, "#E11D48"}, {300, 66, "#1C1C20"}}},
      {"update",
       [](view::View& v) { v.apply(view::Event{view::Event::Update{"0.5.0", "0.6.0"}}); },
       {{300, 90, "#E11D48"}, {200, 90, "#1C1C20"}, {20, 10, "#0B0B0D"}}},
      {"invite",
       [](view::View& v) { v.apply(view::Event{view::Event::Invite{"That invite was not accepted. Paste it again."}}); },
       {{16, 80, "#E11D48"}, {200, 80, "#1C1C20"}}},
      {"card-live", [](view::View& v) { v = card(1, "● Live  H.265 · 1080p60 · 8 Mbit/s"); },
       {{17, 40, "#141417"}, {33, 40, "#E11D48"}}},
      {"card-warning", [](view::View& v) { v = card(3, "! Error: FFmpeg failed: exit 1"); },
       {{17, 40, "#141417"}}},
      {"card-long-headline",
       [](view::View& v) {
         // Long enough to need several lines; the probe at (350, 150) checks that the window's
         // right margin still shows the background.
         v = card(3, "! The encoder stopped answering and was restarted twice: FFmpeg failed: exit 1 after the "
                     "second restart, so the stream is stopped until it is started again");
       },
       {{17, 40, "#141417"}, {350, 150, "#0B0B0D"}}},
      {"card-muted-notice",
       [](view::View& v) {
         v = card(0, "■ Stopped");
         v.apply(view::Event{view::Event::Notice{"14:05 Lost the server; trying again in 2 s"}});
       },
       {{17, 40, "#141417"}, {276, 175, "#1C1C20"}}},
      {"overlay-asking",
       [](view::View& v) {
         v = card(1, "● Live  H.265 · 1080p60 · 8 Mbit/s");
         // Sets the flag directly instead of going through request_end, so the shot depends only
         // on how the overlay is drawn.
         v.confirm_end = true;
       },
       {{4, 4, "#0B0B0D"}, {292, 175, "#E11D48"}}},
      {"overlay-ending",
       [](view::View& v) {
         v = card(1, "● Live  H.265 · 1080p60 · 8 Mbit/s");
         // The probe at (276, 175) expects near-black, so a rose button left there from the asking
         // overlay would fail.
         v.ending = true;
       },
       {{4, 4, "#0B0B0D"}, {276, 175, "#0C0C0E"}}},
      {"end", [](view::View& v) { v.apply(view::Event{view::Event::Fatal{"This invite started a stream somewhere else; this one ended."}}); },
       {{340, 65, "#E11D48"}, {200, 65, "#0B0B0D"}}},
  };
  // Null when the variable is not set; then nothing is written and only the pixels are checked.
  const char* folder = std::getenv("CINDRAL_SCREENSHOTS");
  // Creates missing parent folders too and accepts an existing one. Its result is not used; a
  // folder that could not be made shows up when the first save fails.
  if (folder) QDir().mkpath(QString::fromUtf8(folder));
  for (const auto& shot : shots) {
    // A new View for each shot keeps flags such as confirm_end from carrying over into the next.
    view::View v;
    shot.build(v);
    show(v);
    const QImage image = grab();
    // The probes are window coordinates used directly as image pixels, which holds only at a scale
    // of 1; a picture of 720 × 640 would be sampled in the wrong places, so the test stops.
    ASSERT_EQ(image.size(), QSize(360, 320)) << shot.name;
    // Written before the colours are checked, so the picture of a failing state is there to look
    // at.
    if (folder) {
      EXPECT_TRUE(image.save(QString::fromUtf8(folder) + "/" + shot.name + ".png")) << shot.name;
    }
    for (const auto& p : shot.probes) {
      EXPECT_EQ(hex(image.pixelColor(p.x, p.y)), p.colour) << shot.name << " at " << p.x << "," << p.y;
    }
  }
}

}  // namespace
