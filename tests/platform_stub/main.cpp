// quenlo-platform-stub: the loopback stand-in of the platform's operation API
// as a program, for end-to-end runs of the agent.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform_stub/platform_stub.h"
#include "support/stop_signals.h"

namespace {

const char* kUsage =
    "usage: quenlo-platform-stub [options]\n"
    "\n"
    "Serves the agent's operation API on 127.0.0.1 until SIGTERM or SIGINT.\n"
    "Prints one line \"listening on http://127.0.0.1:PORT\" once ready.\n"
    "\n"
    "  --port N           port to listen on (0, the default: an ephemeral port)\n"
    "  --runs FILE        JSON array of pending operation runs; a claimed, failed\n"
    "                     or completed run leaves the pending list\n"
    "  --connections FILE JSON array served by /agent-browser/operations/connections\n"
    "  --static DIR       serve DIR's files under /static/\n"
    "  --record FILE      append one JSON line per API request: method, path,\n"
    "                     target, query, headers, body\n"
    "  --api-key KEY      answer 401 unless \"Authorization: Bearer KEY\" is sent\n"
    "  --script FILE      JSON array of scripted replies, each {\"method\", \"path\"\n"
    "                     (regex), \"status\", \"body\", \"content_type\", \"delay\",\n"
    "                     \"drop\", \"times\" (0: for ever)}; they take precedence\n"
    "  --help             this text\n";

// An unreadable path and malformed JSON both surface as exceptions, which main's option loop turns
// into a message, the usage text and exit status 2.
nlohmann::json load_json(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str());
}

}  // namespace

int main(int argc, char** argv) {
  quenlo::testing::PlatformStubOptions options;
  try {
    for (int i = 1; i < argc; ++i) {
      std::string arg = argv[i];
      // Takes the argument after the option and moves i onto it, so the loop's own ++i then steps
      // past both. With "--port 8080" at i = 1 it returns argv[2] and leaves i at 2, and the next
      // option is read at 3. An option at the end of the command line throws instead of reading
      // past argv.
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
        return argv[++i];
      };
      if (arg == "--help" || arg == "-h") {
        std::cout << kUsage;
        return 0;
      } else if (arg == "--port") {
        options.port = std::stoi(value());
      } else if (arg == "--runs") {
        options.runs = load_json(value());
      } else if (arg == "--connections") {
        options.connections = load_json(value());
      } else if (arg == "--static") {
        options.static_dir = value();
      } else if (arg == "--record") {
        options.record_file = value();
      } else if (arg == "--api-key") {
        options.api_key = value();
      } else if (arg == "--script") {
        auto list = load_json(value());
        // Checked here because iterating a JSON object would quietly walk its values. The --runs
        // list gets its array check later, in the stub's constructor, so that mistake exits with 1
        // instead of 2.
        if (!list.is_array()) throw std::runtime_error("--script needs a JSON array");
        for (const auto& r : list) options.replies.push_back(quenlo::testing::ScriptedReply::from_json(r));
      } else {
        throw std::runtime_error("unknown option " + arg);
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "quenlo-platform-stub: " << e.what() << "\n" << kUsage;
    return 2;
  }

  // Declared ahead of the stub, so it exists before the server thread starts and is destroyed
  // after that thread has been joined.
  quenlo::testing::StopSignals stop_signals;
  try {
    // The constructor returns once the server is running, so the URL announced next already
    // carries the real port, even when port 0 was asked for.
    quenlo::testing::PlatformStub stub(std::move(options));
    stop_signals.announce_and_wait(stub.base_url());
    stub.stop();
  } catch (const std::exception& e) {
    std::cerr << "quenlo-platform-stub: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
