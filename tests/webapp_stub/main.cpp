// quenlo-webapp-stub: the loopback stand-in of the platform's web app (the
// connections pages the CSV upload drives) as a program.
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include <httplib.h>

#include "support/fixture_server.h"
#include "support/stop_signals.h"
#include "support/webapp_fixture.h"

namespace {

// Turns the command line into WebappOptions, binds a loopback port, and lets a WebappFixture serve
// the pages through an httplib server. The server listens on a second thread while the main thread
// announces the address and waits for a stop signal. The exit code is 0 after a normal stop or
// --help, 2 for a bad command line, and 1 when the port cannot be bound or the fixture throws.
const char* kUsage =
    "usage: quenlo-webapp-stub [options]\n"
    "\n"
    "Serves the platform web app's connections pages on 127.0.0.1 until SIGTERM\n"
    "or SIGINT, for any workspace id: /<workspace id>/connections. Prints one\n"
    "line \"listening on http://127.0.0.1:PORT\" once ready.\n"
    "\n"
    "  --port N               port to listen on (0, the default: an ephemeral port)\n"
    "  --uploads DIR          write each received CSV as DIR/<seq>-<connection id>-<file name>\n"
    "                         and append one JSON line to DIR/uploads.jsonl\n"
    "  --connection NAME      a row of the connections list (repeatable, in order);\n"
    "                         default: the seven apps of the data sync\n"
    "  --variant NAME=KIND    KIND of the connection NAME: no-file-input,\n"
    "                         late-file-input, no-save or never-connected (repeatable)\n"
    "  --row-style STYLE      links (default), cards or table\n"
    "  --expired              the connections page redirects to a sign-in page on\n"
    "                         http://localhost:PORT (an expired session)\n"
    "  --upload-ms N          time the page takes to upload a file (default 150)\n"
    "  --sync-ms N            time from Save to the final status (default 300)\n"
    "  --pages DIR            the fixture pages (default: tests/fixtures/webapp)\n"
    "  --help                 this text\n";

using quenlo::testing::FileInput;
using quenlo::testing::RowStyle;
using quenlo::testing::WebappConnection;
using quenlo::testing::WebappOptions;

// Changes one field of the connection in place, so different kinds given for the same name add up,
// for example no-save with late-file-input. The two file-input kinds write the same field, and the
// later one wins. An unknown kind throws, which main reports with the usage text.
void apply_kind(WebappConnection& c, const std::string& kind) {
  if (kind == "no-file-input") {
    c.file_input = FileInput::Missing;
  } else if (kind == "late-file-input") {
    c.file_input = FileInput::Late;
  } else if (kind == "no-save") {
    c.save_button = false;
  } else if (kind == "never-connected") {
    c.connects = false;
  } else {
    throw std::runtime_error("unknown variant " + kind);
  }
}

}  // namespace

int main(int argc, char** argv) {
  WebappOptions options;
  int port = 0;
  bool expired = false;
  std::filesystem::path pages;
  std::vector<std::string> names;
  // A multimap, because one name may be given several kinds; entries with equal names keep their
  // command-line order.
  std::multimap<std::string, std::string> variants;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      // Takes the next argument and moves the loop's own i past it, so the value is not read as an
      // option. With "--port" as the last argument it throws "--port needs a value".
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
        return argv[++i];
      };
      if (arg == "--help" || arg == "-h") {
        std::cout << kUsage;
        return 0;
      } else if (arg == "--port") {
        port = std::stoi(value());
      } else if (arg == "--uploads") {
        options.upload_dir = value();
      } else if (arg == "--connection") {
        names.push_back(value());
      } else if (arg == "--variant") {
        const std::string v = value();
        // Splits at the last '=', so a name may contain one itself: "A=B=no-save" gives the name
        // "A=B" and the kind "no-save".
        const auto eq = v.rfind('=');
        if (eq == std::string::npos) throw std::runtime_error("--variant needs NAME=KIND");
        variants.emplace(v.substr(0, eq), v.substr(eq + 1));
      } else if (arg == "--row-style") {
        const std::string s = value();
        if (s == "links") options.row_style = RowStyle::Links;
        else if (s == "cards") options.row_style = RowStyle::Cards;
        else if (s == "table") options.row_style = RowStyle::Table;
        else throw std::runtime_error("unknown row style " + s);
      } else if (arg == "--expired") {
        expired = true;
      } else if (arg == "--upload-ms") {
        options.upload_ms = std::stoi(value());
      } else if (arg == "--sync-ms") {
        options.sync_ms = std::stoi(value());
      } else if (arg == "--pages") {
        pages = value();
      } else {
        throw std::runtime_error("unknown option " + arg);
      }
    }
    // Given names replace the default list instead of extending it; with none given, the defaults
    // stay.
    if (!names.empty()) {
      options.connections.clear();
      for (const auto& n : names) options.connections.push_back(WebappConnection{n});
    }
    // Applied after all arguments are read, so --variant may come before the --connection it
    // refers to.
    for (const auto& [name, kind] : variants) {
      bool found = false;
      // The loop does not stop at the first match: rows that share a name all get the kind.
      for (auto& c : options.connections) {
        if (c.name == name) {
          apply_kind(c, kind);
          found = true;
        }
      }
      if (!found) throw std::runtime_error("--variant names no connection: " + name);
    }
  } catch (const std::exception& e) {
    std::cerr << "quenlo-webapp-stub: " << e.what() << "\n" << kUsage;
    return 2;
  }

  // Keep this ahead of the server thread and the announcement: a new thread inherits the signal
  // mask of the thread that creates it.
  quenlo::testing::StopSignals stop_signals;

  httplib::Server server;
  // Binding is separate from listening because the fixture needs the final port in its base URL.
  // Port 0 yields the port the system picked; a fixed port yields itself, or -1 on failure.
  const int bound = port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) {
    std::cerr << "quenlo-webapp-stub: cannot listen on 127.0.0.1:" << port << "\n";
    return 1;
  }
  const std::string base_url = "http://127.0.0.1:" + std::to_string(bound);
  try {
    quenlo::testing::WebappFixture fixture(server, base_url, options, pages);
    if (expired) {
      // login_url() needs a constructed fixture, so the redirect is added afterwards. The server
      // is not listening yet, so no request sees the options without it.
      options.redirect_to = fixture.login_url();
      fixture.set_options(options);
    }
    std::thread thread([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Reached once the server is running, so a caller that reads the line can connect at once.
    stop_signals.announce_and_wait(base_url);
    // Makes the blocking listen_after_bind() return; join() would otherwise wait forever. The
    // thread is joined before the fixture it serves from is destroyed.
    server.stop();
    thread.join();
  } catch (const std::exception& e) {
    std::cerr << "quenlo-webapp-stub: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
