#include "internal/processor/letter_processor.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "internal/transformer/letter_transformer.hpp"

namespace korvane::processor {

using entities::LetterDiscussion;
using entities::LetterIncoming;
using entities::LetterIncomingAttachment;
using entities::LetterIncomingRecipient;

namespace {

constexpr std::string_view kRecipientsKey = "INCOMING_LETTER_RECIPIENTS";
constexpr std::string_view kDiscussionTarget = "discussion";

std::optional<Uuid> Actor(const Context& ctx) {
  Uuid id = appcontext::FromRequestContext(ctx).UserID;
  if (id.IsNil()) return std::nullopt;
  return id;
}

Json DispositionDepartmentJson(const entities::LetterIncomingDispositionDepartment& t) {
  Json j = Json::object();
  j["id"] = t.id.ToString();
  j["letter_incoming_disposition_id"] = t.letter_incoming_disposition_id.ToString();
  j["department_id"] = t.department_id.ToString();
  j["created_at"] = t.created_at.ToRfc3339();
  return j;
}

}  // namespace

std::vector<repository::UserDepartmentPair> LetterProcessorImpl::ConfiguredRecipients(const Context& ctx) const {
  std::vector<std::string> codes;
  if (auto setting = d_.settings->Get(ctx, kRecipientsKey); setting && setting->value.object()) {
    const auto& object = *setting->value.object();
    if (auto it = object.find("department_codes"); it != object.end() && it->is_array())
      for (const auto& code : *it)
        if (code.is_string()) codes.push_back(code.get<std::string>());
  }
  std::vector<Uuid> department_ids;
  for (const auto& code : codes)
    if (auto department = d_.departments->GetByCode(ctx, code)) department_ids.push_back(department->id);
  if (department_ids.empty()) return {};
  auto pairs = d_.memberships->ListActiveByDepartmentIDs(ctx, department_ids);
  if (!pairs) return {};
  // The database returns memberships in no defined order: a user in two configured departments is
  // counted under the one configured first, so the choice does not change from one letter to the next.
  std::unordered_map<Uuid, std::size_t> rank;
  for (std::size_t i = 0; i < department_ids.size(); ++i) rank.emplace(department_ids[i], i);
  std::stable_sort(pairs->begin(), pairs->end(), [&](const auto& a, const auto& b) {
    return rank[a.department_id] < rank[b.department_id];
  });
  std::vector<repository::UserDepartmentPair> out;
  std::unordered_set<Uuid> seen;
  for (const auto& pair : *pairs)
    if (seen.insert(pair.user_id).second) out.push_back(pair);
  return out;
}

Status LetterProcessorImpl::NotifyMentions(const Context& tx, const Uuid& letter_id, const Uuid& entry,
                                           const std::optional<Uuid>& actor) const {
  return repository::NotifyThrough(d_.notifications, tx,
                                   {.type = entities::notification_type::kMention,
                                    .letter_kind = entities::kLetterKindIncoming,
                                    .letter_id = letter_id,
                                    .actor = actor,
                                    .source_id = entry});
}

namespace {

// {"field": [before, after]} for each field an update changed.
Json FieldChanges(const LetterIncoming& before, const LetterIncoming& after) {
  Json out = Json::object();
  auto text = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  auto id = [](const std::optional<Uuid>& v) { return v ? Json(v->ToString()) : Json(nullptr); };
  auto time = [](const std::optional<Time>& v) { return v ? Json(Time(v->UnixMicros(), 0).ToRfc3339()) : Json(nullptr); };
  auto note = [&](std::string_view field, Json was, Json now) {
    if (was != now) out[std::string(field)] = Json::array({std::move(was), std::move(now)});
  };
  note("reference_number", text(before.reference_number), text(after.reference_number));
  note("subject", Json(before.subject), Json(after.subject));
  note("description", text(before.description), text(after.description));
  note("status", Json(std::string(before.status)), Json(std::string(after.status)));
  note("priority_id", id(before.priority_id), id(after.priority_id));
  note("sender_institution_id", id(before.sender_institution_id), id(after.sender_institution_id));
  note("received_date", time(before.received_date), time(after.received_date));
  note("due_date", time(before.due_date), time(after.due_date));
  return out;
}

}  // namespace

contract::IncomingLetterResponse LetterProcessorImpl::Answer(const Context& ctx, LetterIncoming letter) const {
  std::vector<LetterIncoming> one{std::move(letter)};
  if (!d_.letters->LoadRelations(ctx, one)) {
    one.front().attachments.clear();
    one.front().priority.reset();
    one.front().sender_institution.reset();
  }
  return transformer::IncomingLetterToResponse(std::move(one.front()));
}

Result<contract::IncomingLetterResponse> LetterProcessorImpl::CreateIncomingLetter(
    const Context& ctx, const contract::CreateIncomingLetterRequest& req) const {
  std::optional<Uuid> actor = Actor(ctx);
  // The recipients are read before the transaction, without locks: nothing here depends on the new
  // letter, and the counter's lock taken below is then held only for the writes.
  std::vector<repository::UserDepartmentPair> members = ConfiguredRecipients(ctx);

  LetterIncoming letter;
  auto done = d_.tx->WithTransaction(ctx, [&](const Context& tx) -> Status {
    // The letter's id is chosen here so that the number's register row names it from the start.
    letter = LetterIncoming{};
    letter.id = Uuid::NewV4();
    letter.reference_number = req.reference_number;
    letter.subject = req.subject;
    letter.description = req.description;
    letter.priority_id = req.priority_id;
    letter.sender_institution_id = req.sender_institution_id;
    letter.received_date = req.received_date;
    letter.due_date = req.due_date;
    letter.status = std::string(entities::kLetterIncomingStatusNew);
    letter.created_by = actor.value_or(Uuid{});
    letter.created_at = d_.numbers->RegistrationTime();
    // The number's counter row, once locked, is held to the commit and makes every other registration
    // wait, so whatever does not carry the number is written before it is drawn: the letter (under a
    // provisional number nobody else can see), its recipients and attachments, and its search row
    // without the number. These only send (Executor::Send): they travel with the first statement of the
    // draw. The number is drawn inside the registration's transaction, so a failed registration gives it
    // back. Locks: the search row's name buckets and new words first (see letter_search_add_number for
    // the one way they can meet the draw), then the scheme's lock, the counter row and the register's row
    // (IssueNumber), then the letter's audit chain and its recipients' notification order rows.
    if (auto s = d_.letters->CreateUnnumbered(tx, letter); !s) return s;

    if (!members.empty()) {
      std::vector<LetterIncomingRecipient> recipients;
      recipients.reserve(members.size());
      for (const auto& m : members) {
        LetterIncomingRecipient r;
        r.letter_id = letter.id;
        r.recipient_user_id = m.user_id;
        r.recipient_department_id = m.department_id;
        r.status = std::string(entities::kLetterIncomingStatusNew);
        recipients.push_back(std::move(r));
      }
      if (auto s = d_.recipients->CreateBulk(tx, recipients); !s) return s;
    }

    std::vector<LetterIncomingAttachment> attachments;
    if (!req.attachments.empty()) {
      attachments.reserve(req.attachments.size());
      for (const auto& a : req.attachments) {
        LetterIncomingAttachment row;
        row.letter_id = letter.id;
        row.file_url = a.file_url;
        row.file_name = a.file_name;
        row.file_type = a.file_type;
        row.uploaded_by = actor;
        attachments.push_back(std::move(row));
      }
      if (auto s = d_.attachments->CreateBulk(tx, attachments); !s) return s;
    }
    if (d_.search_rows)
      if (auto s = d_.search_rows->WriteUnnumbered(tx, entities::kLetterKindIncoming, letter.id); !s) return s;

    // The number is drawn and written into the letter by one statement, which takes the counter's lock;
    // what carries the number is written after it and only sent, so it travels with the commit and the
    // lock is held for about one round trip more: the number's words in the search row, the activity
    // log (whose rows the audit chain binds in the order they were written: the letter's creation first)
    // and the notifications (which lock each recipient's notification order row, after the counter).
    repository::DrawnWrite numbered = d_.letters->NumberDrawn(letter);
    if (auto number = d_.numbers->IssueNumber(tx, kIncomingNumbers, letter.id, &numbered); !number)
      return Fail(number.error());
    if (d_.search_rows)
      if (auto s = d_.search_rows->AddNumber(tx, entities::kLetterKindIncoming, letter.id); !s) return s;

    if (auto s = d_.activity->Log(tx, letter.id, action::kLetterCreated,
                                  {.actor_user_id = actor, .context_data = {{"letter_number", letter.letter_number}}});
        !s)
      return s;
    for (const auto& a : req.attachments)
      if (auto s = d_.activity->Log(tx, letter.id, action::kAttachmentUploaded,
                                    {.actor_user_id = actor,
                                     .context_data = {{"file_name", a.file_name}, {"file_type", a.file_type}}});
          !s)
        return s;
    return repository::NotifyThrough(d_.notifications, tx,
                                     {.type = entities::notification_type::kIncomingRegistered,
                                      .letter_kind = entities::kLetterKindIncoming,
                                      .letter_id = letter.id,
                                      .actor = actor});
  });
  if (!done) return Fail(done.error());
  // Read after the commit: the look-ups hold no lock and need no transaction.
  return Answer(ctx, std::move(letter));
}

Result<contract::IncomingLetterResponse> LetterProcessorImpl::GetIncomingLetterByID(const Context& ctx,
                                                                                    const Uuid& id) const {
  // The reader's first opening is kept (a later one writes nothing), by the statement that reads the letter.
  if (std::optional<Uuid> reader = Actor(ctx); reader && d_.reads) {
    auto letter = d_.letters->Open(ctx, id, *reader);
    if (!letter) return Fail(letter.error());
    return transformer::IncomingLetterToResponse(std::move(*letter));
  }
  auto letter = d_.letters->Get(ctx, id);
  if (!letter) return Fail(letter.error());
  return Answer(ctx, std::move(*letter));
}

Result<contract::ListIncomingLettersResponse> LetterProcessorImpl::ListIncomingLetters(
    const Context& ctx, const contract::ListIncomingLettersRequest& req) const {
  // A page far past the end reads nothing rather than overflowing the offset.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t offset = req.page - 1 > kMax / req.limit ? kMax : (req.page - 1) * req.limit;
  auto page = d_.letters->List(ctx, {.Status = req.status, .Query = req.query}, req.limit, offset);
  if (!page) return Fail(page.error());
  // The relations of the whole page in one statement each; a failed read only leaves them out.
  if (!d_.letters->LoadRelations(ctx, page->letters))
    for (auto& l : page->letters) {
      l.attachments.clear();
      l.priority.reset();
      l.sender_institution.reset();
    }
  contract::ListIncomingLettersResponse out;
  out.letters.reserve(page->letters.size());
  for (auto& l : page->letters) out.letters.push_back(transformer::IncomingLetterToResponse(std::move(l)));
  out.pagination.TotalCount = page->total;
  out.pagination.Page = req.page;
  out.pagination.Limit = req.limit;
  out.pagination.TotalPages = std::max<std::int64_t>(1, (page->total + req.limit - 1) / req.limit);
  return out;
}

Result<contract::IncomingLetterResponse> LetterProcessorImpl::UpdateIncomingLetter(
    const Context& ctx, const Uuid& id, const contract::UpdateIncomingLetterRequest& req) const {
  std::optional<Uuid> actor = Actor(ctx);
  LetterIncoming letter;
  auto done = d_.tx->WithTransaction(ctx, [&](const Context& tx) -> Status {
    // Locks the letter row, the only row it rewrites, before reading it: simultaneous edits apply in turn.
    auto loaded = d_.letters->GetForUpdate(tx, id);
    if (!loaded) return Fail(loaded.error());
    letter = std::move(*loaded);
    const LetterIncoming before = letter;
    std::string old_status = letter.status;
    if (req.reference_number) letter.reference_number = req.reference_number;
    if (req.subject) letter.subject = *req.subject;
    if (req.description) letter.description = req.description;
    if (req.status) letter.status = *req.status;
    if (req.priority_id) letter.priority_id = req.priority_id;
    if (req.sender_institution_id) letter.sender_institution_id = req.sender_institution_id;
    if (req.received_date) letter.received_date = *req.received_date;
    if (req.due_date) letter.due_date = req.due_date;
    if (auto s = d_.letters->Update(tx, letter); !s) return s;
    if (Json changes = FieldChanges(before, letter); d_.audit && !changes.empty())
      if (auto s = d_.audit->Append(tx, {.letter_kind = repository::kAuditIncoming, .letter_id = letter.id,
                                         .action = "letter.updated", .actor_user_id = actor,
                                         .changes = std::move(changes)});
          !s)
        return s;
    if (letter.status != old_status)
      if (auto s = d_.activity->Log(tx, letter.id, action::kStatusChanged,
                                    {.actor_user_id = actor, .from_status = old_status, .to_status = letter.status});
          !s)
        return s;
    return Ok();
  });
  if (!done) return Fail(done.error());
  return Answer(ctx, std::move(letter));
}

Status LetterProcessorImpl::SoftDeleteIncomingLetter(const Context& ctx, const Uuid& id) const {
  std::optional<Uuid> actor = Actor(ctx);
  return d_.tx->WithTransaction(ctx, [&](const Context& tx) -> Status {
    if (auto s = d_.letters->SoftDelete(tx, id); !s) return s;
    // The number stays reserved: void from the deletion, by the one who deleted the letter.
    if (auto s = d_.numbers->VoidNumber(tx, kIncomingNumbers, id, actor); !s) return s;
    return d_.activity->Log(tx, id, action::kLetterDeleted, {.actor_user_id = actor});
  });
}

Result<contract::ListDispositionsResponse> LetterProcessorImpl::CreateDispositions(
    const Context& ctx, const contract::CreateLetterDispositionRequest& req) const {
  std::optional<Uuid> actor = Actor(ctx);
  Uuid department = appcontext::FromRequestContext(ctx).DepartmentID;
  entities::LetterIncomingDisposition disposition;
  auto done = d_.tx->WithTransaction(ctx, [&](const Context& tx) -> Status {
    disposition = entities::LetterIncomingDisposition{};
    disposition.letter_id = req.letter_id;
    if (!department.IsNil()) disposition.department_id = department;
    disposition.notes = req.notes;
    disposition.created_by = actor.value_or(Uuid{});
    if (auto s = d_.dispositions->Create(tx, disposition); !s) return s;

    std::vector<entities::LetterIncomingDispositionDepartment> targets;
    targets.reserve(req.to_department_ids.size());
    for (const auto& to : req.to_department_ids)
      targets.push_back({.letter_incoming_disposition_id = disposition.id, .department_id = to});
    if (auto s = d_.disposition_departments->CreateBulk(tx, targets); !s) return s;

    if (!req.selected_actions.empty()) {
      std::vector<entities::LetterDispositionActionSelection> selections;
      selections.reserve(req.selected_actions.size());
      for (const auto& a : req.selected_actions)
        selections.push_back({.disposition_id = disposition.id,
                              .action_id = a.action_id,
                              .note = a.note,
                              .created_by = actor.value_or(Uuid{})});
      if (auto s = d_.disposition_actions->CreateBulk(tx, selections); !s) return s;
    }

    Json rows = Json::array();
    for (const auto& t : targets) rows.push_back(DispositionDepartmentJson(t));
    if (auto s = d_.activity->Log(tx, disposition.letter_id, action::kDispositionCreated,
                                  {.actor_user_id = actor,
                                   .target_id = disposition.id,
                                   .context_data = {{"to_department_id", std::move(rows)}}});
        !s)
      return s;
    return repository::NotifyThrough(d_.notifications, tx,
                                     {.type = entities::notification_type::kDisposition,
                                      .letter_kind = entities::kLetterKindIncoming,
                                      .letter_id = disposition.letter_id,
                                      .actor = actor,
                                      .targets = req.to_department_ids});
  });
  if (!done) return Fail(done.error());
  contract::ListDispositionsResponse out;
  out.dispositions.push_back(transformer::DispositionToResponse(disposition));
  return out;
}

Result<contract::ListEnhancedDispositionsResponse> LetterProcessorImpl::GetEnhancedDispositionsByLetter(
    const Context& ctx, const Uuid& letter_id) const {
  auto dispositions = d_.dispositions->ListByLetter(ctx, letter_id);
  if (!dispositions) return Fail(dispositions.error());
  auto discussions = d_.discussions->ListByLetter(ctx, letter_id);
  if (!discussions) return Fail(discussions.error());

  // The mentioned ids of every discussion, each fetched once.
  auto mentioned_of = [](const LetterDiscussion& d) {
    std::vector<Uuid> ids;
    const Json* object = d.mentions.object();
    if (!object) return ids;
    auto it = object->find("user_ids");
    if (it == object->end() || !it->is_array()) return ids;
    for (const auto& item : *it)
      if (item.is_string())
        if (auto id = Uuid::Parse(item.get<std::string>())) ids.push_back(*id);
    return ids;
  };
  std::vector<Uuid> wanted;
  std::unordered_set<Uuid> seen;
  for (const auto& d : *discussions)
    for (const auto& id : mentioned_of(d))
      if (seen.insert(id).second) wanted.push_back(id);
  std::unordered_map<Uuid, entities::User> users;
  if (!wanted.empty()) {
    auto found = d_.discussions->GetUsersByIDs(ctx, wanted);
    if (!found) return Fail(found.error());
    for (auto& u : *found) {
      Uuid key = u.id;
      users.emplace(key, std::move(u));
    }
  }

  contract::ListEnhancedDispositionsResponse out;
  out.dispositions.reserve(dispositions->size());
  for (const auto& d : *dispositions) out.dispositions.push_back(transformer::EnhancedDispositionToResponse(d));
  out.discussions.reserve(discussions->size());
  for (const auto& d : *discussions) {
    auto answer = transformer::DiscussionToResponse(d);
    if (d.user) answer.user = transformer::DiscussionUserToResponse(*d.user);
    for (const auto& id : mentioned_of(d))
      if (auto it = users.find(id); it != users.end())
        answer.mentioned_users.push_back(transformer::DiscussionUserToResponse(it->second));
    out.discussions.push_back(std::move(answer));
  }
  return out;
}

Result<contract::LetterDiscussionResponse> LetterProcessorImpl::CreateDiscussion(
    const Context& ctx, const Uuid& letter_id, const contract::CreateLetterDiscussionRequest& req) const {
  std::optional<Uuid> actor = Actor(ctx);
  LetterDiscussion discussion;
  auto done = d_.tx->WithTransaction(ctx, [&](const Context& tx) -> Status {
    discussion = LetterDiscussion{};
    discussion.id = Uuid::NewV4();
    discussion.letter_id = letter_id;
    discussion.parent_id = req.parent_id;
    discussion.user_id = actor.value_or(Uuid{});
    discussion.message = req.message;
    discussion.mentions = req.mentions;
    if (auto s = d_.discussions->Create(tx, discussion); !s) return s;
    Json parent = req.parent_id ? Json(req.parent_id->ToString()) : Json(nullptr);
    if (auto s = d_.activity->Log(tx, letter_id, action::kDiscussionCreated,
                                  {.actor_user_id = actor,
                                   .target_type = std::string(kDiscussionTarget),
                                   .target_id = discussion.id,
                                   .context_data = {{"message", discussion.message}, {"parent_id", std::move(parent)}}});
        !s)
      return s;
    return NotifyMentions(tx, letter_id, discussion.id, actor);
  });
  if (!done) return Fail(done.error());
  return transformer::DiscussionToResponse(discussion);
}

Result<contract::LetterDiscussionResponse> LetterProcessorImpl::UpdateDiscussion(
    const Context& ctx, const Uuid& letter_id, const Uuid& discussion_id,
    const contract::UpdateLetterDiscussionRequest& req) const {
  std::optional<Uuid> actor = Actor(ctx);
  LetterDiscussion discussion;
  auto done = d_.tx->WithTransaction(ctx, [&](const Context& tx) -> Status {
    // Locks the discussion row only (not its letter's) before reading it: simultaneous edits apply in turn.
    auto loaded = d_.discussions->GetForUpdate(tx, discussion_id);
    if (!loaded) return Fail(loaded.error());
    discussion = std::move(*loaded);
    std::string old_message = discussion.message;
    discussion.message = req.message;
    if (req.mentions) discussion.mentions = *req.mentions;
    discussion.edited_at = Time::Now();
    if (auto s = d_.discussions->Update(tx, discussion); !s) return s;
    if (auto s = d_.activity->Log(tx, letter_id, action::kDiscussionUpdated,
                                  {.actor_user_id = actor,
                                   .target_type = std::string(kDiscussionTarget),
                                   .target_id = discussion.id,
                                   .context_data = {{"old_message", old_message}, {"new_message", discussion.message}}});
        !s)
      return s;
    return NotifyMentions(tx, discussion.letter_id, discussion.id, actor);
  });
  if (!done) return Fail(done.error());
  return transformer::DiscussionToResponse(discussion);
}

}  // namespace korvane::processor
