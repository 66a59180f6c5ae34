/*
 * Registers the audit verification and export routes. AuditQuery reads the filters for both and
 * refuses malformed ones before the service runs; the export also reads a format and takes an
 * actor filter. An export that starts is wrapped in ExportBody, from which the router pulls the
 * text piece by piece while sending, so the rows are not gathered into one string here.
 */
#include "internal/handler/audit_handler.hpp"

#include "internal/handler/endpoint.hpp"

namespace korvane::handler {

namespace {

using repository::AuditFilter;

// The query's filters; a value that is not what its name asks for answers 400 {"error": "invalid <name>"}.
// An empty value is taken as absent.
struct AuditQuery {
  // Set for the export only. Without it an actor value in the query is neither read nor refused,
  // and Document leaves the parameter out as well.
  bool with_actor = false;
  std::optional<AuditFilter> operator()(HttpContext& c) const {
    AuditFilter filter;
    // Answers the request and gives nullopt, so that "return refuse(...)" both reports the fault
    // and ends the binder.
    auto refuse = [&](std::string_view name) {
      router::RespondError(c, 400, "invalid " + std::string(name));
      return std::nullopt;
    };
    auto given = [&](std::string_view name) -> std::optional<std::string> {
      auto value = c.Query(name);
      if (!value || value->empty()) return std::nullopt;
      return value;
    };
    if (auto kind = given("kind")) {
      if (*kind != repository::kAuditIncoming && *kind != repository::kAuditOutgoing) return refuse("kind");
      filter.kind = *kind;
    }
    if (auto id = given("letter_id")) {
      // given() has already sorted out absent and empty values, so an unset filter after Parse can
      // only mean unreadable text. The same holds for from, to and actor.
      filter.letter_id = Uuid::Parse(*id);
      if (!filter.letter_id) return refuse("letter_id");
    }
    if (auto from = given("from")) {
      filter.from = Time::Parse(*from);
      if (!filter.from) return refuse("from");
    }
    if (auto to = given("to")) {
      filter.to = Time::Parse(*to);
      if (!filter.to) return refuse("to");
    }
    if (with_actor)
      if (auto actor = given("actor")) {
        filter.actor = Uuid::Parse(*actor);
        if (!filter.actor) return refuse("actor");
      }
    return filter;
  }
  // Having this member lets .From take the binder without a Reads beside it; a filter added above
  // needs its entry here too.
  void Document(router::RouteDoc& doc) const {
    auto query = [&](std::string name, Json s, std::string note = {}) {
      doc.AddParam({"query", std::move(name), [s = std::move(s)](schema::Registry&) { return s; }, false, std::move(note)});
    };
    query("kind", schema::OneOf({repository::kAuditIncoming, repository::kAuditOutgoing}));
    query("letter_id", {{"type", "string"}, {"format", "uuid"}});
    query("from", {{"type", "string"}, {"format", "date-time"}});
    query("to", {{"type", "string"}, {"format", "date-time"}});
    if (with_actor) query("actor", {{"type", "string"}, {"format", "uuid"}}, "the acting user");
    doc.AddAnswer(400, "invalid <name> of a query value", endpoint::ErrorShape());
  }
};

// The export as the body of the answer.
class ExportBody final : public router::BodyStream {
 public:
  explicit ExportBody(std::shared_ptr<processor::AuditExport> rows) : rows_(std::move(rows)) {}
  // Translates the export's step into the router's. A failure leaves the switch and reaches the
  // last return, which also gives the function a value on the path after the switch.
  Step Next(std::string& out) override {
    switch (rows_->Next(out)) {
      case processor::AuditExport::Step::kMore: return Step::kMore;
      case processor::AuditExport::Step::kDone: return Step::kDone;
      case processor::AuditExport::Step::kFailed: break;
    }
    return Step::kFailed;
  }

 private:
  std::shared_ptr<processor::AuditExport> rows_;
};

// An absent or empty format means csv. The match is exact, so "CSV" is refused with 400 before an
// export is started.
std::optional<processor::AuditExportFormat> ExportFormat(HttpContext& c) {
  auto format = c.Query("format");
  if (!format || format->empty() || *format == "csv") return processor::AuditExportFormat::kCsv;
  if (*format == "jsonl") return processor::AuditExportFormat::kJsonl;
  router::RespondError(c, 400, "invalid format");
  return std::nullopt;
}

}  // namespace

void AuditHandler::Register(const router::ApiGroups& groups) const {
  // A group of its own under /api/v1, guarded as the other signed-in groups are.
  router::RouterGroup audit = groups.root.Group(
      "/api/v1/audit", groups.access ? router::HandlersChain{groups.access->RequireAuth()} : router::HandlersChain{});
  Routes r(groups.access ? audit.SignedIn() : audit, groups.access);
  auto s = service_;
  r.GET("/verify", "AuditHandler::Verify").Admin().From(AuditQuery{})
      .Data([s](const Context& ctx, const AuditFilter& filter) { return s->Verify(ctx, filter); });
  // The filter binds before the format, matching the call's parameters; when both are wrong, the
  // client hears about the filter.
  r.GET("/export", "AuditHandler::Export").Admin().From(AuditQuery{.with_actor = true}).From(ExportFormat, endpoint::Reads([](router::RouteDoc& doc) {
        doc.AddParam({"query", "format", [](schema::Registry&) { return schema::OneOf({"csv", "jsonl"}); }, false,
                      "absent: csv"});
      }) + endpoint::Refuses(400, "invalid format"))
      .Streamed([s](const Context& ctx, const AuditFilter& filter, processor::AuditExportFormat format)
                    -> Result<endpoint::StreamedBody> {
        auto stream = s->Export(ctx, filter, format);
        // An error known at this point still gets an ordinary error answer with its own status.
        // One met later surfaces through ExportBody::Next, when the answer has been handed over as
        // a 200 stream.
        if (!stream) return Fail(stream.error());
        // The content types chosen here must stay among those listed at the end of the row, which
        // are what the API document shows.
        return endpoint::StreamedBody{
            format == processor::AuditExportFormat::kCsv ? "text/csv" : "application/x-ndjson",
            std::make_shared<ExportBody>(std::move(*stream))};
      }, {"text/csv", "application/x-ndjson"});
}

}  // namespace korvane::handler
