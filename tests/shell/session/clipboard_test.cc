// The secret clipboard on a real X server: what other programs see (xclip
// reads the targets and the text while this test's loop serves them), which
// copy a clear takes back, and that another program's copy is left alone.
#include "window/clipboard.hh"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "support/gtk_wait.hh"

namespace zentra::window {
namespace {

using zentra::test::spin_until;

struct Run {
  bool ok = false;
  std::string out;
};

// Runs xclip while this process's main loop keeps serving the clipboard.
Run xclip(std::vector<const char*> args, const char* input = nullptr) {
  std::vector<const char*> argv{"xclip", "-selection", "clipboard"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(nullptr);
  // xclip -i forks a child that serves the clipboard and keeps its standard
  // output: with a pipe there, reading to the end would wait for that child.
  auto flags = static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDERR_SILENCE |
                                             (input ? G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_SILENCE
                                                    : G_SUBPROCESS_FLAGS_STDOUT_PIPE));
  GSubprocess* process = g_subprocess_newv(argv.data(), flags, nullptr);
  if (!process) return {};
  struct State {
    bool done = false;
    Run run;
    GSubprocess* process;
  } state{false, {}, process};
  g_subprocess_communicate_utf8_async(
      process, input, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<State*>(data);
        char* out = nullptr;
        if (g_subprocess_communicate_utf8_finish(s->process, result, &out, nullptr, nullptr)) {
          s->run.ok = g_subprocess_get_if_exited(s->process) && g_subprocess_get_exit_status(s->process) == 0;
          s->run.out = out ? out : "";
        }
        g_free(out);
        s->done = true;
      },
      &state);
  spin_until([&] { return state.done; }, 20000);
  g_object_unref(process);
  return state.run;
}

std::vector<std::string> targets() {
  std::vector<std::string> list;
  auto run = xclip({"-o", "-t", "TARGETS"});
  g_auto(GStrv) lines = g_strsplit(run.out.c_str(), "\n", -1);
  for (char** line = lines; *line; ++line)
    if (**line) list.emplace_back(*line);
  return list;
}

bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

TEST(SecretClipboard, OffersTheTextAndThePasswordManagerHint) {
  SecretClipboard clipboard;
  ASSERT_TRUE(clipboard.copy("pässwörd €1"));
  auto offered = targets();
  for (auto* target : {"x-kde-passwordManagerHint", "text/plain;charset=utf-8", "UTF8_STRING", "STRING", "TEXT"})
    EXPECT_TRUE(has(offered, target)) << target;
  EXPECT_EQ(xclip({"-o", "-t", "x-kde-passwordManagerHint"}).out, "secret");
  EXPECT_EQ(xclip({"-o", "-t", "text/plain;charset=utf-8"}).out, "pässwörd €1");
  EXPECT_EQ(xclip({"-o"}).out, "pässwörd €1");
}

TEST(SecretClipboard, ClearsOnlyItsOwnCurrentCopy) {
  SecretClipboard clipboard;
  auto first = clipboard.copy("first");
  auto second = clipboard.copy("second");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_FALSE(clipboard.clear(*first)) << "the first copy's timer leaves the second alone";
  EXPECT_EQ(xclip({"-o"}).out, "second");
  EXPECT_TRUE(clipboard.clear(*second));
  EXPECT_FALSE(clipboard.owned());
  auto after = xclip({"-o"});
  EXPECT_FALSE(after.ok && !after.out.empty()) << "nothing left to paste: " << after.out;
  EXPECT_FALSE(clipboard.clear()) << "nothing of ours is left";
}

TEST(SecretClipboard, LeavesAnotherProgramsCopyAlone) {
  SecretClipboard clipboard;
  ASSERT_TRUE(clipboard.copy("s3cret"));
  // xclip takes the clipboard and stays to serve it (it forks into the background).
  ASSERT_TRUE(xclip({"-i"}, "the person's own").ok);
  ASSERT_TRUE(spin_until([&] { return !clipboard.owned(); }, 10000)) << "we hear that we lost it";
  EXPECT_FALSE(clipboard.clear());
  EXPECT_EQ(xclip({"-o"}).out, "the person's own");
}

TEST(SecretClipboard, GoingAwayTakesItsCopyWithIt) {
  {
    SecretClipboard clipboard;
    ASSERT_TRUE(clipboard.copy("s3cret"));
  }
  auto after = xclip({"-o"});
  EXPECT_FALSE(after.ok && after.out == "s3cret");
}

}  // namespace
}  // namespace zentra::window

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
