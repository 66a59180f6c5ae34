/*
 * Defines what clients send and receive for the reference catalogues and the department listing,
 * and describes both for the API document. The rows in the answers are mostly the entity types
 * themselves under another name, so a column added to an entity can change the public JSON without
 * an edit here. Each catalogue has a list wrapper, and the four with write requests have a
 * creation record with plain fields for its main members and an update record whose fields are all
 * optional.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/contract/department.hpp"
#include "internal/entities/disposition_action.hpp"
#include "internal/entities/institution.hpp"
#include "internal/entities/label.hpp"
#include "internal/entities/priority.hpp"
#include "internal/util/json.hpp"
#include "internal/util/schema.hpp"
#include "internal/util/time.hpp"
#include "internal/util/uuid.hpp"

// Request and answer records of the reference catalogues: labels, priorities, institutions,
// disposition actions, and the department listing.
namespace korvane::contract {

// ---- answers -----------------------------------------------------------------------------------------
// The catalogue answers are the rows themselves: one column list (entities/*.hpp) drives both the SQL
// and the JSON (entities/row_json.hpp). Optional members are left out only when the column is NULL; an
// empty text is shown.
using LabelResponse = entities::Label;
using PriorityResponse = entities::Priority;
using InstitutionResponse = entities::Institution;
using DispositionActionResponse = entities::DispositionAction;

// Lists are written as [] when empty, never null.
struct ListLabelsResponse {
  // Wrapped in an object and not sent as a bare array, so further members can stand beside the
  // list, as they do in ListDepartmentsResponse.
  std::vector<LabelResponse> labels;
};
struct ListPrioritiesResponse {
  std::vector<PriorityResponse> priorities;
};
struct ListInstitutionsResponse {
  std::vector<InstitutionResponse> institutions;
};
struct ListDispositionActionsResponse {
  std::vector<DispositionActionResponse> actions;
};
struct ListDepartmentsResponse {
  // The one list here whose rows are a contract record and not an entity.
  std::vector<DepartmentResponse> departments;
  std::int64_t total = 0;  // all matching departments, not only this page
  // The page and limit are sent back with the rows, so that with total a client can work out the
  // number of pages: 45 departments at a limit of 20 make 3.
  std::int64_t page = 0;
  std::int64_t limit = 0;
};

// Only the list wrappers are declared here, since the single rows are entities that bring their
// own JSON form.
void to_json(Json& j, const ListLabelsResponse& r);
void to_json(Json& j, const ListPrioritiesResponse& r);
void to_json(Json& j, const ListInstitutionsResponse& r);
void to_json(Json& j, const ListDispositionActionsResponse& r);
void to_json(Json& j, const ListDepartmentsResponse& r);

// ---- requests ----------------------------------------------------------------------------------------
// Nothing is mandatory: an absent member of a create is stored as its zero value. A member of the wrong
// JSON type makes the body undecodable (from_json throws); absent and null both mean "not given".

struct CreateLabelRequest {
  std::string name;
  // Keeps "no color" apart from an empty one, which the plain name cannot do.
  std::optional<std::string> color;
};

// A nullopt means that the member was not given. As null reads the same way, a body cannot ask for
// a color to be removed by sending null.
struct UpdateLabelRequest {
  std::optional<std::string> name;
  std::optional<std::string> color;
};

struct CreatePriorityRequest {
  std::string name;
  // Matches the fallback in from_json: a creation without a level has 0.
  std::int64_t level = 0;
};

struct UpdatePriorityRequest {
  std::optional<std::string> name;
  std::optional<std::int64_t> level;
};

// Name and type are plain, the contact details optional. The update record must keep the same
// member names, because one template reads both.
struct CreateInstitutionRequest {
  std::string name;
  std::string type;
  std::optional<std::string> address;
  std::optional<std::string> contact_person;
  std::optional<std::string> phone;
  std::optional<std::string> email;
};

struct UpdateInstitutionRequest {
  std::optional<std::string> name;
  std::optional<std::string> type;
  std::optional<std::string> address;
  std::optional<std::string> contact_person;
  std::optional<std::string> phone;
  std::optional<std::string> email;
};

struct CreateDispositionActionRequest {
  std::string code;
  std::string label;
  std::optional<std::string> description;
  // Optional although this is a creation, so that a body without the flag stays distinct from one
  // that says false; is_active and sort_order work likewise.
  std::optional<bool> requires_note;
  std::optional<std::string> group_name;
  std::optional<std::int64_t> sort_order;
  std::optional<bool> is_active;
};

// Has the same members as the creation; just code and label change from plain text to optional.
struct UpdateDispositionActionRequest {
  std::optional<std::string> code;
  std::optional<std::string> label;
  std::optional<std::string> description;
  std::optional<bool> requires_note;
  std::optional<std::string> group_name;
  std::optional<std::int64_t> sort_order;
  std::optional<bool> is_active;
};

// Query strings.
struct ListInstitutionsRequest {
  std::optional<std::string> search;  // not given or empty: no filter
};

struct ListDepartmentsRequest {
  // A plain string, so no search and an empty search are one case, which ListInstitutionsRequest
  // keeps as two representations of the same meaning.
  std::string search;
  // The zeros are mere initial values: the schema counts pages from 1, so whoever fills this
  // record has to set both numbers before they are used for paging.
  std::int64_t page = 0;
  std::int64_t limit = 0;
};

// The two list requests have no overload here, because they come from the query string.
void from_json(const Json& j, CreateLabelRequest& r);
void from_json(const Json& j, UpdateLabelRequest& r);
void from_json(const Json& j, CreatePriorityRequest& r);
void from_json(const Json& j, UpdatePriorityRequest& r);
void from_json(const Json& j, CreateInstitutionRequest& r);
void from_json(const Json& j, UpdateInstitutionRequest& r);
void from_json(const Json& j, CreateDispositionActionRequest& r);
void from_json(const Json& j, UpdateDispositionActionRequest& r);


// ---- schemas of the records above, for the API document -------------------------------------------
inline schema::Object Describe(schema::Of<ListLabelsResponse>) {
  // Required, as the key is written for an empty catalogue too.
  return schema::Object().Required<std::vector<LabelResponse>>("labels");
}
inline schema::Object Describe(schema::Of<ListPrioritiesResponse>) {
  return schema::Object().Required<std::vector<PriorityResponse>>("priorities");
}
inline schema::Object Describe(schema::Of<ListInstitutionsResponse>) {
  return schema::Object().Required<std::vector<InstitutionResponse>>("institutions");
}
inline schema::Object Describe(schema::Of<ListDispositionActionsResponse>) {
  return schema::Object().Required<std::vector<DispositionActionResponse>>("actions");
}
inline schema::Query DescribeQuery(schema::Of<ListInstitutionsRequest>) {
  // Describes an empty search as no filter, which agrees with the comment on the field.
  return schema::Query().Param<std::string>("search", "a part of the name; empty: every institution");
}
inline schema::Query DescribeQuery(schema::Of<ListDepartmentsRequest>) {
  return schema::Query()
      .Param<std::string>("search", "a part of the name or code")
      .Param<std::int64_t>("page", "an integer from 1; anything else is refused")
      .Param<std::int64_t>("limit", "an integer; anything else is refused");
}
// Name is optional in the schema although it is a plain field: a body without it still decodes,
// leaving an empty name.
inline schema::Object Describe(schema::Of<CreateLabelRequest>) {
  return schema::Object()
      .Optional<std::string>("name")
      .Optional<std::optional<std::string>>("color");
}
inline schema::Object Describe(schema::Of<UpdateLabelRequest>) {
  return schema::Object()
      .Optional<std::optional<std::string>>("name")
      .Optional<std::optional<std::string>>("color");
}
inline schema::Object Describe(schema::Of<CreatePriorityRequest>) {
  return schema::Object()
      .Optional<std::string>("name")
      .Optional<std::int64_t>("level");
}
// The level is typed as a plain integer while the field is an optional one; Optional already
// expresses that it may be missing.
inline schema::Object Describe(schema::Of<UpdatePriorityRequest>) {
  return schema::Object()
      .Optional<std::optional<std::string>>("name")
      .Optional<std::int64_t>("level");
}
inline schema::Object Describe(schema::Of<CreateInstitutionRequest>) {
  return schema::Object()
      .Optional<std::string>("name")
      .Optional<std::string>("type")
      .Optional<std::optional<std::string>>("address")
      .Optional<std::optional<std::string>>("contact_person")
      .Optional<std::optional<std::string>>("phone")
      .Optional<std::optional<std::string>>("email");
}
inline schema::Object Describe(schema::Of<UpdateInstitutionRequest>) {
  return schema::Object()
      .Optional<std::optional<std::string>>("name")
      .Optional<std::optional<std::string>>("type")
      .Optional<std::optional<std::string>>("address")
      .Optional<std::optional<std::string>>("contact_person")
      .Optional<std::optional<std::string>>("phone")
      .Optional<std::optional<std::string>>("email");
}
// Follows the leniency of from_json, so code and label are optional here too and arrive empty when
// they are not given.
inline schema::Object Describe(schema::Of<CreateDispositionActionRequest>) {
  return schema::Object()
      .Optional<std::string>("code")
      .Optional<std::string>("label")
      .Optional<std::optional<std::string>>("description")
      .Optional<std::optional<bool>>("requires_note")
      .Optional<std::optional<std::string>>("group_name")
      .Optional<std::int64_t>("sort_order")
      .Optional<std::optional<bool>>("is_active");
}
inline schema::Object Describe(schema::Of<UpdateDispositionActionRequest>) {
  return schema::Object()
      .Optional<std::optional<std::string>>("code")
      .Optional<std::optional<std::string>>("label")
      .Optional<std::optional<std::string>>("description")
      .Optional<std::optional<bool>>("requires_note")
      .Optional<std::optional<std::string>>("group_name")
      .Optional<std::int64_t>("sort_order")
      .Optional<std::optional<bool>>("is_active");
}
// The numbers are required along with the list, so a page past the end still tells the total.
inline schema::Object Describe(schema::Of<ListDepartmentsResponse>) {
  return schema::Object()
      .Required<std::vector<DepartmentResponse>>("departments")
      .Required<std::int64_t>("total")
      .Required<std::int64_t>("page")
      .Required<std::int64_t>("limit");
}

}  // namespace korvane::contract
