/*
 * Runs the helper script as a child process and lets a test read back what reached it. The
 * constructor does the whole start-up: it makes the folders, launches the script, waits for two
 * port lines and only then changes the environment. It reports failure through problem() instead
 * of throwing for it, so a test checks that before using the ports or URLs. requests() rereads the
 * header log from disk on each call.
 */
#pragma once
// tests/support/loopback_https.py started for one test: an HTTPS port (its CA
// trusted by curl through CURL_CA_BUNDLE while the object lives), a plain
// HTTP port, and the JSON log of every request's path and headers.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include "qv-core/json_reader.h"
#include "qv-platform/process.h"
#include "tests/support/env_vars.h"

namespace tarnwick::test {

struct SeenRequest {
  std::string scheme;
  std::string path;  // with its query
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> header(std::string_view name) const {
    // Setting bit 0x20 folds ASCII case, so 'H' (0x48) and 'h' (0x68) compare equal. The first
    // match wins when a header repeats.
    for (const auto& [k, v] : headers)
      if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return (a | 0x20) == (b | 0x20);
          }))
        return v;
    return std::nullopt;
  }
};

class LoopbackServer {
 public:
  // Serves `root`; certificates and logs go to `work`.
  LoopbackServer(std::filesystem::path root, std::filesystem::path work) : root_(std::move(root)), work_(std::move(work)) {
    std::filesystem::create_directories(root_);
    std::filesystem::create_directories(work_);
    qv::platform::ProcessOptions o;
    o.argv = {"python3", std::string(QV_SOURCE_DIR) + "/tests/support/loopback_https.py", "--root", root_.string(),
              "--certs", (work_ / "certs").string(), "--log", (work_ / "requests.log").string(), "--headers-log",
              headers_log().string()};
    auto started = qv::platform::Process::start(std::move(o));
    if (!started) {
      problem_ = started.error().text();
      return;
    }
    server_.emplace(std::move(*started));
    // The script must print two stdout lines of the form "scheme port"; "https 40001" sets
    // https_port_ to 40001. Stderr lines are passed over without counting, and each wait for a
    // line gets its own 60 seconds.
    for (int ports = 0; ports < 2;) {
      auto line = server_->next_line(std::chrono::seconds(60));
      if (!line) {
        problem_ = "the loopback server did not start";
        return;
      }
      if (line->stream == qv::platform::Stream::Stderr) continue;
      std::istringstream words(line->text);
      std::string scheme;
      int port = 0;
      words >> scheme >> port;
      (scheme == "https" ? https_port_ : http_port_) = port;
      ++ports;
    }
    // Set last, so a failed start leaves the variable alone.
    env_.set("CURL_CA_BUNDLE", ca().string());
  }

  // Empty once both ports listen.
  const std::string& problem() const { return problem_; }
  std::filesystem::path ca() const { return work_ / "certs" / "ca.pem"; }
  std::filesystem::path headers_log() const { return work_ / "headers.log"; }
  int https_port() const { return https_port_; }
  int http_port() const { return http_port_; }
  std::string host() const { return fmt::format("127.0.0.1:{}", https_port_); }
  std::string https(std::string_view path) const { return fmt::format("https://127.0.0.1:{}{}", https_port_, path); }
  std::string http(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", http_port_, path); }

  // Every request so far, oldest first.
  std::vector<SeenRequest> requests() const {
    std::vector<SeenRequest> out;
    std::ifstream in(headers_log());
    for (std::string line; std::getline(in, line);) {
      auto v = qv::json::parse(line);
      // A line that does not parse as JSON is dropped, so one bad line does not lose the others.
      if (!v) continue;
      SeenRequest r;
      if (auto* s = v->find("scheme")) r.scheme = s->str();
      if (auto* p = v->find("path")) r.path = p->str();
      if (auto* h = v->find("headers"))
        for (const auto& m : h->members()) r.headers.emplace_back(m.key, m.value.str());
      out.push_back(std::move(r));
    }
    return out;
  }

 private:
  std::filesystem::path root_, work_;
  std::optional<qv::platform::Process> server_;  // destroying it stops the server
  // Declared after server_, so it is destroyed first, before the server is stopped.
  qv::test::EnvVars env_;
  int https_port_ = 0, http_port_ = 0;
  std::string problem_;
};

}  // namespace tarnwick::test
