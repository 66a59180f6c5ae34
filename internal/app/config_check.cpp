/*
 * Checks the secrets first, then probes the database and the object store on two threads against
 * one shared deadline. Each probe returns a Status, and CheckConfig waits for both before it
 * judges either. When both fail, the database's error is the one returned.
 */
#include "internal/app/config_check.hpp"

#include <future>

#include "internal/client/s3_file_client.hpp"
#include "internal/db/postgres.hpp"
#include "internal/service/file_service.hpp"

namespace korvane::app {

namespace {

Status CheckDatabase(const config::Database& settings, db::Clock::time_point deadline) {
  auto conn = db::Connection::Open(db::ConnectSettings::FromConfig(settings), deadline);
  if (!conn) return Fail(conn.error());
  // The query gets only the time that opening the connection left before the same deadline.
  auto rows = (*conn)->Exec("SELECT 1", {}, deadline);
  if (!rows) return Fail(rows.error());
  return Ok();
}

Status CheckStore(const config::S3Config& settings, db::Clock::time_point deadline) {
  std::string_view endpoint = settings.Endpoint;
  if (!endpoint.starts_with("http://") && !endpoint.starts_with("https://"))
    return Fail(ErrorKind::kInvalid, "s3.endpoint must be an http(s) URL");
  auto client = client::NewFileClient(std::make_shared<client::S3SectionConfig>(settings));
  if (!client) return Fail(ErrorKind::kInvalid, "s3.endpoint must be an http(s) URL");
  return client->CheckReachable(appcontext::Context().WithDeadline(deadline), std::string(service::kDocumentBucket));
}

}  // namespace

Status CheckConfig(const config::Config& config, std::chrono::milliseconds bound) {
  if (auto secrets = config::CheckSecrets(config); !secrets) return secrets;
  auto deadline = db::Clock::now() + bound;
  // Capturing by reference holds because both futures are waited for before these locals go.
  auto database = std::async(std::launch::async, [&] { return CheckDatabase(config.Database, deadline); });
  auto store = std::async(std::launch::async, [&] { return CheckStore(config.S3Config, deadline); });
  Status db_status = database.get();
  Status store_status = store.get();
  // The error keeps its kind; only the text gains a prefix.
  if (!db_status) return Fail(db_status.error().kind(), "database: " + db_status.error().message());
  if (!store_status) return Fail(store_status.error().kind(), "object store: " + store_status.error().message());
  return Ok();
}

}  // namespace korvane::app
