// Rich Presence against a python3 stand-in of the chat client's socket: the
// frames on the wire equal those python builds from the same facts; the
// worker finds the first live endpoint past a stale one, retries while none
// listens, reconnects after the client closes, keeps up with a client that
// answers, stops without waiting on a client that stopped reading, and a
// new run announces its own start and pid.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "qv-platform/process.h"
#include "qv-platform/program_names.h"
#include <fmt/format.h>
#include "tarnwick/diagnostics/presence.h"
#include "tests/support/env_vars.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tarnwick;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uint64_t kStart = 1700000000;

std::string hex_of(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// A socket file nobody listens on: what a crashed client leaves behind.
void make_stale_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ::close(fd);
  ASSERT_TRUE(fs::exists(path));
}

struct Frame {
  int connection;
  std::string hex;
};

struct Listener {
  fs::path out;
  std::optional<qv::platform::Process> process;

  Listener(const fs::path& socket, const fs::path& record, std::string_view client_id, uint32_t pid, uint64_t start,
           std::vector<std::string> extra = {}) : out(record) {
    qv::platform::ProcessOptions o;
    o.argv = {qv::platform::find_program("python3").value().string(),
              std::string(QV_SOURCE_DIR) + "/apps/tarnwick/diagnostics/tests/posix/presence_listener.py",
              socket.string(),
              record.string(),
              "--client-id",
              std::string(client_id),
              "--pid",
              std::to_string(pid),
              "--start",
              std::to_string(start)};
    for (auto& e : extra) o.argv.push_back(std::move(e));
    auto started = qv::platform::Process::start(std::move(o));
    EXPECT_TRUE(started) << started.error().text();
    process = std::move(*started);
    auto line = process->next_line(30s);
    EXPECT_TRUE(line && line->text == "ready") << (line ? line->text : "no line");
  }
  std::vector<Frame> frames() const {
    std::vector<Frame> got;
    std::ifstream in(out);
    Frame f;
    while (in >> f.connection >> f.hex) got.push_back(f);
    return got;
  }
  // Polls the record until it holds `count` frames (bounded, never a timing check).
  std::vector<Frame> wait_frames(size_t count) const {
    for (int i = 0; i < 1000; ++i) {
      auto got = frames();
      if (got.size() >= count) return got;
      std::this_thread::sleep_for(10ms);
    }
    return frames();
  }
  std::map<std::string, std::string> expected() const {
    std::map<std::string, std::string> e;
    std::ifstream in(out.string() + ".expected");
    std::string kind, hex;
    while (in >> kind >> hex) e[kind] = hex;
    return e;
  }
};

struct PresenceRig {
  qv::test::TempDir dir;
  qv::test::EnvVars env;
  PresenceSeams saved = presence_seams();

  PresenceRig(uint64_t start = kStart) {
    env.set("XDG_RUNTIME_DIR", dir.path().string());
    PresenceSeams& s = presence_seams();
    s.waits = {30ms, 40ms, 20ms, 1000ms, 5ms};
    s.endpoints = [] { return discord_endpoints(); };
    s.now = [start] { return std::chrono::system_clock::time_point(std::chrono::seconds(start)); };
  }
  ~PresenceRig() { presence_seams() = saved; }
  fs::path endpoint(int n) const { return dir.path() / fmt::format("discord-ipc-{}", n); }
};

struct PresenceRun {
  PresenceStop stop = std::make_shared<std::atomic<bool>>(false);
  std::optional<qv::platform::JoinableThread> worker;
  PresenceRun(std::string id, uint32_t pid) {
    worker = start_presence(std::move(id), pid, stop);
    EXPECT_TRUE(worker);
  }
  ~PresenceRun() { stop_presence(stop, worker); }
};

// A presence thread of its own (id "5", pid 1) that flags when it has ended,
// for the tests that watch how it stops.
struct WatchedRun {
  PresenceStop stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  std::optional<qv::platform::JoinableThread> held;
  WatchedRun() {
    auto worker = qv::platform::JoinableThread::start("presence-test", 1 << 20, [stop = stop, ended = ended] {
      discord_presence_thread("5", 1, stop, presence_seams());
      ended->store(true);
    });
    if (worker) held.emplace(std::move(*worker));
  }
  // Polls every 10 ms, `tries` times at most.
  bool wait_ended(int tries) const {
    for (int i = 0; i < tries && !ended->load(); ++i) std::this_thread::sleep_for(10ms);
    return ended->load();
  }
};

TEST(Presence, PayloadsFramesAndStartTime) {
  EXPECT_EQ(presence_handshake_payload("123"), R"({"v":1,"client_id":"123"})");
  EXPECT_EQ(presence_activity_payload(42, 7),
            R"({"cmd":"SET_ACTIVITY","args":{"pid":42,"activity":{"details":"Playing the campaign",)"
            R"("state":"Brasswind: Harrowmere","timestamps":{"start":7}}},"nonce":"7-42"})");
  EXPECT_EQ(hex_of(presence_frame_bytes(1, "ab")), "01000000020000006162");
  using std::chrono::system_clock;
  EXPECT_EQ(presence_start_seconds(system_clock::time_point(-5s)), 0u) << "a clock before 1970";
  EXPECT_EQ(presence_start_seconds(system_clock::time_point(1500ms)), 1u);
}

TEST(Presence, EndpointFolderFollowsTheClientsSearchOrder) {
  struct Case {
    const char *xdg, *tmpdir, *tmp, *temp, *folder;
  } cases[] = {
      {"/run/u", "/a", "/b", "/c", "/run/u"}, {nullptr, "/a/", "/b", "/c", "/a"}, {nullptr, nullptr, "/b", "/c", "/b"},
      {nullptr, nullptr, nullptr, "/c", "/c"}, {nullptr, nullptr, nullptr, nullptr, "/tmp"},
  };
  for (const Case& c : cases) {
    qv::test::EnvVars env;
    auto opt = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
    env.set("XDG_RUNTIME_DIR", opt(c.xdg));
    env.set("TMPDIR", opt(c.tmpdir));
    env.set("TMP", opt(c.tmp));
    env.set("TEMP", opt(c.temp));
    const auto names = discord_endpoints();
    ASSERT_EQ(names.size(), 10u);
    EXPECT_EQ(names.front(), std::string(c.folder) + "/discord-ipc-0");
    EXPECT_EQ(names.back(), std::string(c.folder) + "/discord-ipc-9");
  }
}

TEST(Presence, StaleFirstEndpointThenHandshakeAndIdenticalActivities) {
  PresenceRig rig;
  make_stale_socket(rig.endpoint(0));
  Listener l(rig.endpoint(1), rig.dir.path() / "frames", "123", 4242, kStart);
  {
    PresenceRun run("123", 4242);
    const auto frames = l.wait_frames(4);
    ASSERT_GE(frames.size(), 4u);
    const auto e = l.expected();
    EXPECT_EQ(frames[0].hex, e.at("handshake"));
    for (size_t i = 1; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].hex, e.at("activity")) << i;
      EXPECT_EQ(frames[i].connection, 0);
    }
    stop_presence(run.stop, run.worker);
    EXPECT_FALSE(run.worker);
  }
  // The game is gone: nothing more arrives over several announce periods.
  const size_t after_stop = l.frames().size();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(l.frames().size(), after_stop);
}

TEST(Presence, RetriesUntilAClientListensAndReconnectsWhenItCloses) {
  PresenceRig rig;
  PresenceRun run("9", 77);
  std::this_thread::sleep_for(100ms);  // several failed rounds with no endpoint at all
  Listener l(rig.endpoint(3), rig.dir.path() / "frames", "9", 77, kStart, {"--close-after", "2"});
  const auto frames = l.wait_frames(4);
  ASSERT_GE(frames.size(), 4u);
  const auto e = l.expected();
  EXPECT_EQ(frames[0].connection, 0);
  EXPECT_EQ(frames[0].hex, e.at("handshake"));
  EXPECT_EQ(frames[1].hex, e.at("activity"));
  EXPECT_EQ(frames[2].connection, 1) << "a new connection after the client closed";
  EXPECT_EQ(frames[2].hex, e.at("handshake"));
  EXPECT_EQ(frames[3].hex, e.at("activity"));
}

TEST(Presence, AnsweringClientNeverStallsTheWorker) {
  PresenceRig rig;
  presence_seams().waits.announce = 1ms;
  // Each answer is 2 kB: unread, they would fill the socket long before 400 frames.
  Listener l(rig.endpoint(0), rig.dir.path() / "frames", "5", 1, kStart, {"--reply"});
  PresenceRun run("5", 1);
  const auto frames = l.wait_frames(400);
  EXPECT_GE(frames.size(), 400u);
  for (const Frame& f : frames) EXPECT_EQ(f.connection, 0);
}

TEST(Presence, StopDoesNotWaitOnAWriteTheClientNeverTakes) {
  PresenceRig rig;
  presence_seams().waits.announce = 0ms;
  presence_seams().waits.write_limit = 3000ms;
  Listener l(rig.endpoint(0), rig.dir.path() / "frames", "5", 1, kStart, {"--no-read"});
  WatchedRun run;
  ASSERT_TRUE(run.held);
  // Fill the client's side until a write blocks: the socket buffer is finite.
  std::this_thread::sleep_for(500ms);
  stop_presence(run.stop, run.held);
  EXPECT_FALSE(run.held);
  EXPECT_FALSE(run.ended->load()) << "left to end by itself, still in its bounded write";
  EXPECT_TRUE(run.wait_ended(600)) << "the write gave up and the flagged worker ended";
}

// A client that writes as fast as it is read: the drain of its replies takes
// a bounded share and looks at the stop flag, so stopping is not held up.
TEST(Presence, StopIsNotHeldByAClientThatFloodsItsReplies) {
  PresenceRig rig;
  Listener l(rig.endpoint(0), rig.dir.path() / "frames", "5", 1, kStart, {"--flood"});
  WatchedRun run;
  ASSERT_TRUE(run.held);
  EXPECT_GE(l.wait_frames(2).size(), 2u) << "the handshake and an activity, between floods";
  run.stop->store(true);
  EXPECT_TRUE(run.wait_ended(300)) << "the flagged worker ended while the client still floods";
  stop_presence(run.stop, run.held);
}

TEST(Presence, TheNextRunAnnouncesItsOwnStartAndPid) {
  PresenceRig rig;
  {
    Listener l(rig.endpoint(0), rig.dir.path() / "first", "1", 10, kStart);
    PresenceRun run("1", 10);
    ASSERT_GE(l.wait_frames(2).size(), 2u);
    EXPECT_EQ(l.frames()[1].hex, l.expected().at("activity"));
  }
  presence_seams().now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kStart + 60)); };
  Listener l(rig.endpoint(0), rig.dir.path() / "second", "1", 11, kStart + 60);
  PresenceRun run("1", 11);
  const auto frames = l.wait_frames(2);
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[1].hex, l.expected().at("activity"));
}

}  // namespace
