#include "internal/handler/notification_handler.hpp"

#include "internal/handler/endpoint.hpp"

namespace korvane::handler {

namespace {

// The list's query: unread=true|false (absent: all), and page and limit as the incoming list reads them.
std::optional<contract::ListNotificationsRequest> ListQuery(router::HttpContext& c) {
  contract::ListNotificationsRequest req;
  if (auto unread = c.Query("unread")) {
    if (*unread == "true") {
      req.unread_only = true;
    } else if (*unread != "false" && !unread->empty()) {
      router::RespondError(c, 400, "invalid query parameters");
      return std::nullopt;
    }
  }
  auto page = endpoint::ReadPage(c, endpoint::kPagesClamped);
  req.page = page->page;
  req.limit = page->limit;
  return req;
}

// A refused stream: the sign-in guard's 401, and no stream.
void RefuseStream(router::HttpContext& c, std::string_view message) {
  router::RespondAnswer(c, {401, constants::Shape::kGuard, message}, message);
}

// The stream's description: the route answers an event stream, not a row's answer.
router::RouteDoc StreamDoc() {
  router::RouteDoc doc;
  doc.method = "GET";
  doc.path = "/stream";
  doc.name = "NotificationHandler::Stream";
  doc.summary = "The live stream of the caller's notifications (server-sent events), opened with a stream ticket";
  doc.AddParam({"query", "ticket", schema::RefTo<std::string>(), true, "a single-use ticket from POST /stream-ticket"});
  doc.AddParam({"query", "last_event_id", schema::RefTo<std::int64_t>(), false, "where a reconnecting client left off"});
  doc.AddParam({"header", "Last-Event-ID", schema::RefTo<std::int64_t>(), false, "the same, as an event source sends it"});
  doc.AddParam({"header", "Authorization", schema::RefTo<std::string>(), false,
                "when given, a bearer token of the ticket's user"});
  doc.AddAnswer(200, "the event stream", {}, "text/event-stream");
  doc.AddAnswer(401, "invalid or expired stream ticket", endpoint::ErrorShape());
  endpoint::DescribeServiceErrors(doc, constants::Answerer::kHandler);
  return doc;
}

}  // namespace

void NotificationHandler::Register(const router::ApiGroups& groups) const {
  // /api/v1/notifications: signed in, as the other groups are, but for the stream.
  router::RouterGroup stream_group = groups.root.Group("/api/v1/notifications");
  router::HandlersChain guard;
  if (groups.access) guard.push_back(groups.access->RequireAuth());
  router::RouterGroup signed_in = groups.root.Group("/api/v1/notifications", std::move(guard));
  if (groups.access) signed_in = signed_in.SignedIn();

  Routes r(signed_in, groups.access);
  auto s = service_;

  r.GET("", "NotificationHandler::ListNotifications")
      .Caller()
      .From(ListQuery, endpoint::ReadsQuery<contract::ListNotificationsRequest>() +
                           endpoint::Refuses(400, "invalid query parameters"))
      .Data([s](const Context& ctx, const Uuid& user, const auto& req) {
        return endpoint::AsText(s->ListNotifications(ctx, user, req));
      });
  r.GET("/unread-count", "NotificationHandler::UnreadCount").Caller().Data([s](const Context& ctx, const Uuid& user) {
    return s->UnreadCount(ctx, user);
  });
  r.POST("/read-all", "NotificationHandler::MarkAllRead").Caller().Message("read", [s](const Context& ctx, const Uuid& user) {
    return s->MarkAllRead(ctx, user);
  });
  r.POST("/:id/read", "NotificationHandler::MarkRead")
      .Caller()
      .Id()
      .Fails(ErrorKind::kNotFound, 404, "notification not found")
      .Message("read", [s](const Context& ctx, const Uuid& user, const Uuid& id) { return s->MarkRead(ctx, user, id); });
  r.POST("/stream-ticket", "NotificationHandler::CreateStreamTicket")
      .Caller()
      .Data([s](const Context& ctx, const Uuid& user) { return s->CreateStreamTicket(ctx, user); });

  // The stream is opened with a ticket, not a bearer token: a browser's event source cannot send the
  // Authorization field, and a token in an address ends up in logs. The route only checks the ticket
  // and decides where the stream starts; from then on the hub feeds it and no worker is held.
  stream_group.Describe(StreamDoc());
  stream_group.GET("/stream", [s, hub = hub_, token_user = token_user_](router::HttpContext& c) {
    constexpr std::string_view kRefused = "invalid or expired stream ticket";
    auto ticket = c.Query("ticket");
    if (!ticket || ticket->empty()) return RefuseStream(c, kRefused);
    std::optional<Uuid> bearer;
    if (auto authorization = c.Header("Authorization"); !authorization.empty()) {
      bearer = token_user ? token_user(authorization) : std::nullopt;
      if (!bearer) return RefuseStream(c, kRefused);
    }
    // Where a reconnecting client left off; what is not a number is ignored (the stream starts live).
    std::optional<std::string> last = c.request().headers.Get("Last-Event-ID").transform(
        [](std::string_view v) { return std::string(v); });
    if (!last) last = c.Query("last_event_id");
    std::optional<std::int64_t> last_id = last ? util::ParseInt(*last) : std::nullopt;

    auto opening = s->OpenStream(c.Context(), *ticket, last_id, bearer);
    if (!opening) {
      if (opening.error().Is(ErrorKind::kInvalid)) return RefuseStream(c, opening.error().message());
      logger::NewContextLogger(c.Context(), "NotificationHandler::Stream")
          .Errorf(&opening.error(), "NotificationHandler::Stream -> failed");
      return router::RespondServiceError(c, opening.error());
    }
    c.SetHeader("Cache-Control", "no-cache");
    c.SetHeader("X-Accel-Buffering", "no");
    c.Write(200, ": stream open\n\n", "text/event-stream");
    c.response().stream = std::make_shared<util::EventStreamStart>(util::EventStreamStart{
        .opened = [hub, opening = *opening](std::shared_ptr<util::EventStream> stream) {
          hub->Attach(opening, std::move(stream));
        }});
  });

  Routes letters(groups.letters, groups.access);
  letters.GET("/incoming/:id/reads", "NotificationHandler::GetLetterReads")
      .Id()
      .Fails(constants::kLetterNotFound)
      .Data([s](const Context& ctx, const Uuid& id) { return s->GetLetterReads(ctx, id); });
}

}  // namespace korvane::handler
