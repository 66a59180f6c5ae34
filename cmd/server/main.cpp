/*
 * Starts the server or answers one command-line option, and turns the outcome into an exit status.
 * With no argument, control runs through loading the settings, checking their secrets, setting up
 * the logger, opening the database, wiring the application and serving until it is told to stop; a
 * step that fails prints its message and gives 1. The configuration check shares the loading step
 * but never serves, and a command line that is not understood gives 2.
 */
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "internal/app/app.hpp"
#include "internal/app/config_check.hpp"
#include "internal/constants/build_info.hpp"
#include "internal/db/postgres.hpp"
#include "internal/logger/line_writer.hpp"
#include "internal/logger/logger.hpp"

using namespace korvane;

namespace {

constexpr std::string_view kUsage =
    "usage: korvane-server [--version | --check-config]\n"
    "  (no option)     serve, with infra/<ENV_MODE>.yaml from the working directory\n"
    "  --version       print the version and the commit, and exit\n"
    "  --check-config  load the configuration, check its secrets, reach the database and the object\n"
    "                  store within 5 s; exit 0, or 1 with one line naming what is wrong\n";

int PrintVersion() {
  std::fprintf(stdout, "korvane-server %.*s (commit %.*s)\n", static_cast<int>(constants::BuildVersion().size()),
               constants::BuildVersion().data(), static_cast<int>(constants::BuildCommit().size()),
               constants::BuildCommit().data());
  return 0;
}

int CheckConfig() {
  auto config = config::LoadConfig();
  Status checked = config ? app::CheckConfig(*config) : Status(std::unexpected(config.error()));
  if (!checked) {
    // One line, whatever the library's text holds (libpq's have a hint on a line of its own).
    std::string line;
    // Runs of blanks become one space and leading ones are dropped: "a\n\tb\n" is built up as "a b
    // ", and the loop below takes off the last space.
    for (char c : checked.error().message()) {
      bool blank = c == '\n' || c == '\r' || c == '\t' || c == ' ';
      if (blank && (line.empty() || line.back() == ' ')) continue;
      line += blank ? ' ' : c;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    std::fprintf(stderr, "%s\n", line.c_str());
    return 1;
  }
  std::fputs("configuration ok\n", stdout);
  return 0;
}

int Serve() {
  auto config = config::LoadConfig();
  if (!config) {
    logger::StdLog(config.error().message());
    return 1;
  }
  // Runs before the database is opened, so a secret that is too short ends the start without a
  // connection being tried.
  if (auto secrets = config::CheckSecrets(*config); !secrets) {
    logger::StdLog(secrets.error().message());
    return 1;
  }

  logger::Setup(config->Log.LogLevel, config->Log.LogFormat);

  auto db = db::NewPostgres(config->Database);
  if (!db) {
    logger::StdLog(db.error().message());
    return 1;
  }

  app::App application(*db);
  if (auto initialized = application.Initialize(*config); !initialized) {
    logger::StdLogf("Failed to initialize application: {}", initialized.error().message());
    return 1;
  }
  if (auto served = application.Start(config->Server.Port); !served) {
    logger::StdLogf("Failed to start server: {}", served.error().message());
    // Requests still stuck past the deadline keep their workers: leave without waiting for them.
    logger::Flush();
    // _Exit runs no destructors and flushes no streams, so what stdio still buffers has to be
    // written out here or it is lost.
    std::fflush(nullptr);
    std::_Exit(1);
  }
  logger::Flush();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) return Serve();
  std::string_view option = argv[1];
  if (argc == 2 && option == "--version") return PrintVersion();
  if (argc == 2 && option == "--check-config") return CheckConfig();
  if (argc == 2 && (option == "--help" || option == "-h")) {
    std::fputs(kUsage.data(), stdout);
    return 0;
  }
  // Also reached by a known option with something after it, since the matches above ask for
  // exactly one argument.
  if (argc > 2)
    std::fprintf(stderr, "korvane-server: one option at most\n%s", kUsage.data());
  else
    std::fprintf(stderr, "korvane-server: unknown option %s\n%s", argv[1], kUsage.data());
  return 2;
}
