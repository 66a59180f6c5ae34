#include <cstdio>
#include <cstdlib>

#include "config/config.hpp"
#include "internal/app/app.hpp"
#include "internal/db/postgres.hpp"
#include "internal/logger/line_writer.hpp"
#include "internal/logger/logger.hpp"

using namespace korvane;

int main() {
  auto config = config::LoadConfig();
  if (!config) {
    logger::StdLog(config.error().message());
    return 1;
  }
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
    std::fflush(nullptr);
    std::_Exit(1);
  }
  logger::Flush();
  return 0;
}
