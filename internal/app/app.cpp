/*
 * Builds the application's object graph, serves HTTP until a signal arrives, and then takes things
 * down in order. Initialize wires repositories into processors, services and handlers, and leaves
 * a router; Start turns that into an engine, runs the API server with its helpers and waits.
 * Initialize must therefore have succeeded before Start is called. Objects needed by both, such as
 * the notification hub, the audit processor and the limiter for outside calls, are kept as
 * members, while the rest live on through the shared pointers of whatever uses them.
 */
#include "internal/app/app.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <thread>

#include "internal/app/audit_anchorer.hpp"
#include "internal/app/http_server.hpp"
#include "internal/handler/audit_handler.hpp"
#include "internal/repository/audited_activity_log_repository.hpp"
#include "internal/app/metrics.hpp"
#include "internal/handler/letter_outgoing_handler.hpp"
#include "internal/processor/letter_outgoing_processor.hpp"
#include "internal/repository/app_setting_repository.hpp"
#include "internal/handler/admin_approval_flow_handler.hpp"
#include "internal/handler/auth_handler.hpp"
#include "internal/handler/docs_handler.hpp"
#include "internal/client/s3_file_client.hpp"
#include "internal/handler/disposition_route_handler.hpp"
#include "internal/handler/file_handler.hpp"
#include "internal/handler/onlyoffice_handler.hpp"
#include "internal/processor/onlyoffice_processor.hpp"
#include "internal/repository/document_session_repository.hpp"
#include "internal/repository/document_version_repository.hpp"
#include "internal/service/onlyoffice_service.hpp"
#include "internal/handler/health_handler.hpp"
#include "internal/handler/readiness_handler.hpp"
#include "internal/constants/build_info.hpp"
#include "internal/repository/schema_migration_repository.hpp"
#include "internal/service/readiness_service.hpp"
#include "internal/handler/letter_handler.hpp"
#include "internal/handler/letter_search_handler.hpp"
#include "internal/handler/master_handler.hpp"
#include "internal/handler/notification_handler.hpp"
#include "internal/repository/notification_repository.hpp"
#include "internal/service/notification_service.hpp"
#include "internal/service/notification_stream_hub.hpp"
#include "internal/handler/numbering_handler.hpp"
#include "internal/processor/numbering_scheme_processor.hpp"
#include "internal/repository/numbering_scheme_repository.hpp"
#include "internal/handler/user_handler.hpp"
#include "internal/middleware/auth_middleware.hpp"
#include "internal/processor/letter_processor.hpp"
#include "internal/processor/user_processor.hpp"
#include "internal/repository/approval_flow_repository.hpp"
#include "internal/repository/approval_flow_step_repository.hpp"
#include "internal/repository/disposition_route_repository.hpp"
#include "internal/repository/master_repository.hpp"
#include "internal/repository/title_repository.hpp"
#include "internal/repository/user_department_repository.hpp"
#include "internal/repository/user_profile_repository.hpp"
#include "internal/repository/user_repository.hpp"
#include "internal/service/approval_flow_service.hpp"
#include "internal/service/auth_service.hpp"
#include "internal/service/disposition_route_service.hpp"
#include "internal/service/file_service.hpp"
#include "internal/service/letter_service.hpp"
#include "internal/service/master_service.hpp"
#include "internal/service/user_service.hpp"
#include "internal/validator/user_validator.hpp"
#include "internal/handler/rbac_handler.hpp"
#include "internal/logger/logger.hpp"

namespace korvane::app {

namespace {

// Counts the cores this process may run on, which can be fewer than the machine has when it is
// pinned to some of them. If the mask cannot be read, the hardware count stands in; that may be 0
// when unknown, so the result is raised to at least 1.
std::size_t UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

constexpr auto kShutdownDeadline = std::chrono::seconds(30);
constexpr auto kAnchorInterval = std::chrono::minutes(10);

// One request worker per database connection (4 per core when the pool has no limit).
std::size_t WorkerCount(const std::shared_ptr<db::Pool>& db) {
  // A pool of 25 connections gives 25 workers. Without a limit, 2 cores give 8 and 6 cores give
  // 24, and the floor of 8 helps a single core. A null pool is treated like one without a limit.
  int max_open = db ? db->MaxOpen() : 0;
  return max_open > 0 ? static_cast<std::size_t>(max_open) : std::max<std::size_t>(8, UsableCores() * 4);
}

}  // namespace

App::App(std::shared_ptr<db::Pool> db) : db_(std::move(db)) {}

// The pointers are null when Initialize never ran, hence the tests. After a normal run Start has
// already stopped the hub, so its Stop has to bear a second call.
App::~App() {
  // Stopped before anything it delivers to goes away.
  if (listener_) listener_->Stop();
  if (stream_hub_) stream_hub_->Stop();
}

// Builds from the bottom up, since each constructor takes the finished parts it depends on.
// Nothing is served yet: the result is the router, the members that Start reads later, and the
// running notification listener.
Status App::Initialize(const config::Config& config) {
  // Kept because Start and StartMetrics run later and are not given the configuration.
  server_settings_ = config.Server;
  // Repositories.
  auto user_repository = std::make_shared<repository::UserRepositoryImpl>(db_);
  auto user_profile_repository = std::make_shared<repository::UserProfileRepository>(db_);
  auto title_repository = std::make_shared<repository::TitleRepository>(db_);
  auto rbac_repository = std::make_shared<repository::RBACRepository>(db_);
  auto label_repository = std::make_shared<repository::LabelRepository>(db_);
  auto priority_repository = std::make_shared<repository::PriorityRepository>(db_);
  auto institution_repository = std::make_shared<repository::InstitutionRepository>(db_);
  auto disposition_action_repository = std::make_shared<repository::DispositionActionRepository>(db_);
  auto department_repository = std::make_shared<repository::DepartmentRepository>(db_);
  auto disposition_route_repository = std::make_shared<repository::DispositionRouteRepository>(db_);
  auto approval_flow_repository = std::make_shared<repository::ApprovalFlowRepository>(db_);

  // Processors.
  auto user_processor = std::make_shared<processor::UserProcessorImpl>(user_repository, user_profile_repository);

  // The notification connection. Users' access state is kept in memory and dropped by the triggers'
  // notifications; while the connection is down the guard reads the database on every request.
  listener_ = std::make_shared<db::Listener>(db::ConnectSettings::FromConfig(config.Database));
  auto access_cache = service::UserAccessCache::Create(listener_);

  // Services.
  auto auth_service = std::make_shared<service::AuthServiceImpl>(user_processor, config.Jwt.Token.Secret,
                                                                 std::chrono::hours(24), access_cache);
  // Tells the HTTP server which user an Authorization header belongs to, as the text of the user's
  // id. A header without a bearer token and a token that is not accepted both give nullopt. The
  // lambda holds its own share of auth_service, so it stays usable after Initialize returns.
  signed_in_user_ = [auth_service](std::string_view authorization) -> std::optional<std::string> {
    auto token = service::ExtractBearerToken(authorization);
    if (!token) return std::nullopt;
    auto user = auth_service->TokenUser(*token);
    if (!user) return std::nullopt;
    return user->ToString();
  };
  auto user_service = std::make_shared<service::UserServiceImpl>(user_processor, title_repository);
  auto tx = std::make_shared<repository::TxManager>(db_);
  auto rbac_service = std::make_shared<service::RBACServiceImpl>(rbac_repository, tx);
  auto master_service = std::make_shared<service::MasterServiceImpl>(
      label_repository, priority_repository, institution_repository, disposition_action_repository,
      department_repository);
  auto disposition_route_service = std::make_shared<service::DispositionRouteServiceImpl>(disposition_route_repository);
  // Approval flows have a transaction manager of their own; their step repository is built here.
  auto flow_tx = std::make_shared<repository::TxManager>(db_);
  auto approval_flow_step_repository = std::make_shared<repository::ApprovalFlowStepRepository>(db_);
  auto approval_flow_service = std::make_shared<service::ApprovalFlowServiceImpl>(
      approval_flow_repository, approval_flow_step_repository, flow_tx);

  // Calls to slow outside services hold at most a quarter of the request workers at once.
  auto outside_calls = std::make_shared<util::OutsideCalls>(util::OutsideCalls::ForWorkers(static_cast<int>(WorkerCount(db_))));
  // The one limiter goes to the file client and to the document downloader, so their calls count
  // against the same allowance; a limiter for each would let the two together hold twice as many
  // workers. It is a member because the metrics read it too.
  outside_calls_ = outside_calls;
  // Without a client (settings that cannot make one) the server still starts; uploads then fail.
  std::shared_ptr<const client::FileStorage> file_storage =
      client::NewFileClient(std::make_shared<client::S3SectionConfig>(config.S3Config), outside_calls);
  auto file_service = std::make_shared<service::FileServiceImpl>(file_storage, user_processor);

  // Notifications: written by the letter workflows in their events' transactions, read by their routes
  // and by the hub that feeds this process's event streams.
  auto notification_repository = std::make_shared<repository::NotificationRepository>(db_);
  auto letter_read_repository = std::make_shared<repository::LetterReadRepository>(db_);
  stream_hub_ = std::make_shared<service::NotificationStreamHub>(notification_repository);
  // Done while the listener is still stopped; it is started at the end of Initialize, once the hub
  // and the access cache are in place.
  stream_hub_->Listen(*listener_);

  // The letters' audit trail: every activity-log row is written through it.
  auto audit_repository = std::make_shared<repository::AuditRepository>(db_);
  // The repository below it is also handed to the activity-log wrappers of incoming and outgoing
  // letters, so both kinds of letter write to the same trail. The processor is a member because
  // Start passes it to the anchorer, while the audit routes use it through their service.
  audit_ = std::make_shared<processor::AuditProcessorImpl>(audit_repository);

  // Incoming letters. The number generator is the one instance every letter kind shares.
  auto app_setting_repository = std::make_shared<repository::AppSettingRepository>(db_);
  auto letter_number_repository = std::make_shared<repository::LetterNumberRepository>(db_);
  auto letter_number_generator =
      std::make_shared<processor::LetterNumberGeneratorImpl>(app_setting_repository, letter_number_repository);
  // The incoming activity log is wrapped in its audited repository here; passing the inner one
  // directly would write rows that bypass the trail. The fields are named, and a shared pointer
  // left out of the list would still compile and stay null, so a new dependency has to be added
  // here by hand.
  auto letter_processor = std::make_shared<processor::LetterProcessorImpl>(processor::LetterProcessorDeps{
      .tx = std::make_shared<repository::TxManager>(db_),
      .numbers = letter_number_generator,
      .activity = std::make_shared<processor::ActivityLogProcessorImpl>(
          std::make_shared<repository::AuditedIncomingActivityLogRepository>(
              std::make_shared<repository::LetterIncomingActivityLogRepository>(db_), audit_repository)),
      .settings = app_setting_repository,
      .departments = department_repository,
      .memberships = std::make_shared<repository::UserDepartmentRepository>(db_),
      .letters = std::make_shared<repository::LetterIncomingRepository>(db_),
      .attachments = std::make_shared<repository::LetterIncomingAttachmentRepository>(db_),
      .recipients = std::make_shared<repository::LetterIncomingRecipientRepository>(db_),
      .dispositions = std::make_shared<repository::LetterIncomingDispositionRepository>(db_),
      .disposition_departments = std::make_shared<repository::LetterIncomingDispositionDepartmentRepository>(db_),
      .disposition_actions = std::make_shared<repository::LetterDispositionActionSelectionRepository>(db_),
      .discussions = std::make_shared<repository::LetterDiscussionRepository>(db_),
      .notifications = notification_repository,
      .reads = letter_read_repository,
      .audit = audit_repository,
      .search_rows = std::make_shared<repository::LetterSearchRowWriter>(db_),
  });
  auto letter_service = std::make_shared<service::LetterServiceImpl>(letter_processor);

  // Outgoing letters: their repositories, the shared letter number generator and a transaction manager.
  auto letter_outgoing_processor = std::make_shared<processor::LetterOutgoingProcessorImpl>(
      processor::LetterOutgoingRepositories{
          .letters = std::make_shared<repository::LetterOutgoingRepository>(db_),
          .recipients = std::make_shared<repository::LetterOutgoingRecipientRepository>(db_),
          .attachments = std::make_shared<repository::LetterOutgoingAttachmentRepository>(db_),
          .approvals = std::make_shared<repository::LetterOutgoingApprovalRepository>(db_),
          .discussions = std::make_shared<repository::LetterOutgoingDiscussionRepository>(db_),
          .discussion_attachments = std::make_shared<repository::LetterOutgoingDiscussionAttachmentRepository>(db_),
          .activity_logs = std::make_shared<repository::AuditedOutgoingActivityLogRepository>(
              std::make_shared<repository::LetterOutgoingActivityLogRepository>(db_), audit_repository),
          .flows = approval_flow_repository,
          .notifications = notification_repository,
          .search_rows = std::make_shared<repository::LetterSearchRowWriter>(db_)},
      letter_number_generator, std::make_shared<repository::TxManager>(db_));
  auto letter_outgoing_service = std::make_shared<service::LetterOutgoingServiceImpl>(letter_outgoing_processor);

  // The search across both registers.
  auto letter_search_service = std::make_shared<service::LetterSearchServiceImpl>(
      std::make_shared<processor::LetterSearchProcessorImpl>(std::make_shared<repository::LetterSearchRepository>(db_)));

  // The document editor: sessions, versions and saves.
  auto onlyoffice_processor = std::make_shared<processor::OnlyOfficeProcessorImpl>(
      std::make_shared<repository::TxManager>(db_), std::make_shared<repository::DocumentSessionRepository>(db_),
      std::make_shared<repository::DocumentVersionRepository>(db_),
      std::make_shared<repository::DocumentMetadataRepository>(db_),
      std::make_shared<repository::DocumentErrorRepository>(db_),
      std::make_shared<repository::DocumentAttachmentRepository>(db_));
  // Uses the same file storage as the upload service, so it is likewise without a client when the
  // settings could not make one. The downloader is given the editor's URL, the default limits and
  // the shared limiter.
  auto onlyoffice_service = std::make_shared<service::OnlyOfficeServiceImpl>(
      onlyoffice_processor, file_storage, std::make_shared<client::HttpDocumentDownloader>(config.OnlyOffice.URL, client::DownloadLimits{}, outside_calls),
      service::OnlyOfficeSettings{config.OnlyOffice.URL, config.OnlyOffice.Token, config.OnlyOffice.CallbackBaseURL});

  // The one guard for all the rows below; it works on the same auth service that serves the
  // sign-in routes, and so on the same access cache.
  auto access = std::make_shared<middleware::AuthMiddleware>(auth_service);

  // Handlers; each registers its own rows.
  std::vector<router::RouteRows> rows{
      router::RowsOf(std::make_shared<const handler::HealthHandler>()),
      router::RowsOf(std::make_shared<const handler::ReadinessHandler>(std::make_shared<service::ReadinessServiceImpl>(
          std::make_shared<repository::SchemaMigrationRepository>(db_),
          std::vector<std::string>(constants::ExpectedMigrations().begin(), constants::ExpectedMigrations().end())))),
      router::RowsOf(std::make_shared<const handler::AuthHandler>(auth_service)),
      router::RowsOf(std::make_shared<const handler::UserHandler>(
          user_service, std::make_shared<validator::UserValidatorImpl>())),
      router::RowsOf(std::make_shared<const handler::RBACHandler>(rbac_service)),
      router::RowsOf(std::make_shared<const handler::AdminApprovalFlowHandler>(approval_flow_service)),
      router::RowsOf(std::make_shared<const handler::MasterHandler>(master_service)),
      router::RowsOf(std::make_shared<const handler::DispositionRouteHandler>(disposition_route_service)),
      router::RowsOf(std::make_shared<const handler::FileHandler>(file_service)),
      router::RowsOf(std::make_shared<const handler::LetterOutgoingHandler>(letter_outgoing_service)),
      router::RowsOf(std::make_shared<const handler::LetterSearchHandler>(letter_search_service)),
      router::RowsOf(std::make_shared<const handler::LetterHandler>(letter_service)),
      router::RowsOf(std::make_shared<const handler::NumberingHandler>(
          std::make_shared<service::NumberingServiceImpl>(
              app_setting_repository, letter_number_repository,
              std::make_shared<processor::NumberingSchemeProcessorImpl>(
                  std::make_shared<repository::TxManager>(db_), app_setting_repository,
                  std::make_shared<repository::NumberingSchemeRepository>(db_))))),
      router::RowsOf(std::make_shared<const handler::OnlyOfficeHandler>(onlyoffice_service)),
      router::RowsOf(std::make_shared<const handler::NotificationHandler>(
          std::make_shared<service::NotificationServiceImpl>(notification_repository, letter_read_repository),
          stream_hub_,
          [auth_service](std::string_view authorization) -> std::optional<Uuid> {
            // The same steps as signed_in_user_ above, but with the id as a Uuid instead of text.
            // A change to how a token is turned into a user has to be made in both places.
            auto token = service::ExtractBearerToken(authorization);
            if (!token) return std::nullopt;
            auto user = auth_service->TokenUser(*token);
            if (!user) return std::nullopt;
            return *user;
          })),
      router::RowsOf(std::make_shared<const handler::AuditHandler>(std::make_shared<service::AuditServiceImpl>(audit_))),
      router::RowsOf(std::make_shared<const handler::DocsHandler>()),
  };
  router_ = std::make_unique<router::Router>(std::move(access), std::move(rows));
  // Started last, so a notification cannot arrive before the cache and the hub that were given the
  // listener exist.
  listener_->Start();
  return Ok();
}

// Blocks until SIGINT or SIGTERM and the drain that follows. A listener that cannot be opened ends
// the process from in here, so an error that is returned means the drain passed its deadline;
// Serve then leaves without waiting for the workers still busy.
Status App::Start(const std::string& port) {
  // The engine comes first because the route counters are sized by its number of routes.
  engine_ = router_->Init();
  route_metrics_ = std::make_unique<router::RouteMetrics>(engine_->Routes().size());

  // The shutdown channel: SIGINT and SIGTERM are blocked here, before any serving thread exists, so
  // every thread inherits the mask and only the wait below receives them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::size_t cores = UsableCores();
  HttpServerOptions options;
  options.port = port;
  // Socket threads follow the cores up to 8: 2 cores give 2, 16 give 8. The handlers run on the
  // separate workers, whose number follows the database pool, so a slow query does not hold up the
  // sockets.
  options.io_threads = std::min<std::size_t>(cores, 8);
  options.workers = WorkerCount(db_);
  // Zero stands for the server's own default. Negative settings are mapped to it as well, because
  // a plain cast would turn -1 into the largest size_t and so into no limit at all.
  auto setting = [](int value) { return value > 0 ? static_cast<std::size_t>(value) : std::size_t{0}; };
  options.max_connections = setting(server_settings_.MaxConnections);
  options.max_queued = setting(server_settings_.MaxQueuedRequests);
  // Set only for a positive value, which leaves the default of the options untouched otherwise.
  // The shift turns MiB into bytes, so 256 becomes 268435456; it is done on a size_t, where 4096
  // MiB does not overflow as it would in a 32-bit int.
  if (server_settings_.MaxBodyMemoryMiB > 0) options.body_budget = setting(server_settings_.MaxBodyMemoryMiB) << 20;
  options.signed_in_user = signed_in_user_;
  // A plain pointer: the counters belong to this object and must stay in place for as long as the
  // server runs. The same goes for the engine passed by reference below.
  options.route_metrics = route_metrics_.get();
  server_ = std::make_unique<HttpServer>(*engine_, options);
  // Before the server accepts its first connection, so the hub is already running when a client
  // opens an event stream.
  stream_hub_->Start();

  logger::StdLogf("Server starting on port {}", port);
  if (auto started = server_->Start(); !started) {
    logger::StdLogf("Failed to start server: {}", started.error().message());
    // The listener's thread must not run while exit() destroys what it uses.
    if (listener_) listener_->Stop();
    // std::exit does not unwind the stack, so the App that Serve holds is not destroyed and its
    // destructor cannot do the Stop above.
    std::exit(1);
  }
  // Comes after the API server because the metrics read from it. With the listener switched off
  // this succeeds without doing anything.
  if (auto metrics = StartMetrics(); !metrics) {
    logger::StdLogf("Failed to start the metrics listener: {}", metrics.error().message());
    std::exit(1);
  }

  // Given the trail and the interval of 10 minutes. It is created once both listeners are up, so a
  // failed start leaves before there is an anchorer to stop.
  auto anchorer = std::make_unique<AuditAnchorer>(audit_, kAnchorInterval);

  int received = 0;
  // sigwait returns 0 once it has taken one of the two signals; any other result is an error
  // number, and the wait is tried again. Which signal came makes no difference to what follows.
  while (sigwait(&signals, &received) != 0) {
  }

  logger::StdLog("Shutting down server...");
  // The metrics listener stays up while the API drains, so the drain can be watched.
  Status stopped = server_->Shutdown(kShutdownDeadline);
  // The streams were closed by the shutdown; the hub's thread goes before the server it posts to.
  stream_hub_->Stop();
  anchorer->Stop();  // after the last request: its changes are in the last anchor
  // Last of the helpers, with a second to finish. Its result is dropped because a late reader of
  // the metrics must not change how the shutdown is reported.
  if (metrics_server_) (void)metrics_server_->Shutdown(std::chrono::seconds(1));
  // Looked at only now, so that the hub, the anchorer and the metrics listener are stopped even
  // when the drain ran out of time.
  if (!stopped) {
    logger::StdLogf("Server forced to shutdown: {}", stopped.error().message());
    return stopped;
  }
  logger::StdLog("Server exited gracefully");
  return Ok();
}

// Runs a second, small HTTP server for the metrics, on an engine of its own so that the path is
// not reachable through the API's port. The setting has three outcomes: an error, no address when
// metrics are off, and an address to listen on.
Status App::StartMetrics() {
  auto address = config::MetricsListenAddress(server_settings_);
  if (!address) return Fail(address.error());
  if (!*address) return Ok();
  metrics_engine_ = std::make_unique<router::Engine>();
  // Plain pointers, copied into the handler. The objects belong to this App and must not be
  // replaced while the metrics listener runs, which is why Start creates them before calling this
  // and keeps them through the shutdown.
  MetricsSources sources{.engine = engine_.get(),
                         .routes = route_metrics_.get(),
                         .pool = db_.get(),
                         .outside = outside_calls_.get(),
                         .server = server_.get()};
  // Answered on the listener's own loop: reading the counters never waits for anything.
  metrics_engine_->Root().GET(
      "/metrics",
      [sources](router::HttpContext& c) {
        // The content type's version 0.0.4 is that of the Prometheus text format, not of this
        // program. The text is made anew for each request, so it shows the counters as they are at
        // that moment.
        c.Write(200, RenderMetrics(sources), "text/plain; version=0.0.4; charset=utf-8");
      },
      router::RouteOptions{.run_inline = true});
  HttpServerOptions options;
  options.port = (*address)->port;
  options.address = (*address)->host;
  // One loop is enough, since the only route is answered on it and hands nothing to a worker. The
  // cap of 64 connections keeps this port from using up descriptors that the API needs.
  options.io_threads = 1;
  options.workers = 1;
  options.max_connections = 64;
  metrics_server_ = std::make_unique<HttpServer>(*metrics_engine_, options);
  if (auto started = metrics_server_->Start(); !started) return started;
  // An empty host means every interface and is logged as "*", so a setting of "9464" reads as
  // "*:9464".
  logger::StdLogf("Metrics listening on {}:{}", (*address)->host.empty() ? "*" : (*address)->host, (*address)->port);
  return Ok();
}

}  // namespace korvane::app
