#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "internal/router/engine.hpp"

namespace korvane::router {

// The access middleware as the route table uses it.
class AccessMiddleware {
 public:
  virtual ~AccessMiddleware() = default;
  virtual HandlerFunc RequireAuth() const = 0;
  virtual HandlerFunc RequirePermissions(std::vector<std::string> codes) const = 0;
  // Administration writes: only callers holding the "admin" or "superadmin" role pass.
  virtual HandlerFunc RequireAdmin() const = 0;
};

// Each handler as the route table sees it: only the operations it routes to.
class HealthHandlerInterface {
 public:
  virtual ~HealthHandlerInterface() = default;
  virtual void HealthCheck(HttpContext& c) const = 0;
};

class RBACHandlerInterface {
 public:
  virtual ~RBACHandlerInterface() = default;
  virtual void ListPermissions(HttpContext& c) const = 0;
  virtual void CreatePermission(HttpContext& c) const = 0;
  virtual void UpdatePermission(HttpContext& c) const = 0;
  virtual void DeletePermission(HttpContext& c) const = 0;
  virtual void ListRoles(HttpContext& c) const = 0;
  virtual void CreateRole(HttpContext& c) const = 0;
  virtual void UpdateRole(HttpContext& c) const = 0;
  virtual void DeleteRole(HttpContext& c) const = 0;
  virtual void CreateOrUpdateRole(HttpContext& c) const = 0;
  virtual void GetPermissionsGrouped(HttpContext& c) const = 0;
  virtual void GetRoleDetail(HttpContext& c) const = 0;
};

class AuthHandlerInterface {
 public:
  virtual ~AuthHandlerInterface() = default;
  virtual void Login(HttpContext& c) const = 0;
  virtual void RefreshToken(HttpContext& c) const = 0;
  virtual void GetProfile(HttpContext& c) const = 0;
};

class UserHandlerInterface {
 public:
  virtual ~UserHandlerInterface() = default;
  virtual void ListUsers(HttpContext& c) const = 0;
  virtual void GetProfile(HttpContext& c) const = 0;
  virtual void GetUserProfile(HttpContext& c) const = 0;
  virtual void UpdateProfile(HttpContext& c) const = 0;
  virtual void ChangePassword(HttpContext& c) const = 0;
  virtual void ListTitles(HttpContext& c) const = 0;
  virtual void GetActiveUsersForMention(HttpContext& c) const = 0;
};

class AdminApprovalFlowHandlerInterface {
 public:
  virtual ~AdminApprovalFlowHandlerInterface() = default;
  virtual void CreateApprovalFlow(HttpContext& c) const = 0;
  virtual void ListApprovalFlows(HttpContext& c) const = 0;
  virtual void GetApprovalFlow(HttpContext& c) const = 0;
  virtual void GetApprovalFlowByDepartment(HttpContext& c) const = 0;
  virtual void UpdateApprovalFlow(HttpContext& c) const = 0;
  virtual void DeleteApprovalFlow(HttpContext& c) const = 0;
  virtual void ActivateApprovalFlow(HttpContext& c) const = 0;
  virtual void DeactivateApprovalFlow(HttpContext& c) const = 0;
  virtual void CloneApprovalFlow(HttpContext& c) const = 0;
};

class MasterHandlerInterface {
 public:
  virtual ~MasterHandlerInterface() = default;
  virtual void ListLabels(HttpContext& c) const = 0;
  virtual void CreateLabel(HttpContext& c) const = 0;
  virtual void UpdateLabel(HttpContext& c) const = 0;
  virtual void DeleteLabel(HttpContext& c) const = 0;
  virtual void ListPriorities(HttpContext& c) const = 0;
  virtual void CreatePriority(HttpContext& c) const = 0;
  virtual void UpdatePriority(HttpContext& c) const = 0;
  virtual void DeletePriority(HttpContext& c) const = 0;
  virtual void ListInstitutions(HttpContext& c) const = 0;
  virtual void CreateInstitution(HttpContext& c) const = 0;
  virtual void UpdateInstitution(HttpContext& c) const = 0;
  virtual void DeleteInstitution(HttpContext& c) const = 0;
  virtual void ListDispositionActions(HttpContext& c) const = 0;
  virtual void CreateDispositionAction(HttpContext& c) const = 0;
  virtual void UpdateDispositionAction(HttpContext& c) const = 0;
  virtual void DeleteDispositionAction(HttpContext& c) const = 0;
  virtual void ListDepartments(HttpContext& c) const = 0;
};

class DispositionRouteHandlerInterface {
 public:
  virtual ~DispositionRouteHandlerInterface() = default;
  virtual void Create(HttpContext& c) const = 0;
  virtual void Get(HttpContext& c) const = 0;
  virtual void Update(HttpContext& c) const = 0;
  virtual void ListByFromDept(HttpContext& c) const = 0;
  virtual void SetActive(HttpContext& c) const = 0;
};

struct Handlers {
  std::shared_ptr<const HealthHandlerInterface> health;
  std::shared_ptr<const AuthHandlerInterface> auth;
  std::shared_ptr<const UserHandlerInterface> user;
  std::shared_ptr<const RBACHandlerInterface> rbac;
  std::shared_ptr<const MasterHandlerInterface> master;
  std::shared_ptr<const DispositionRouteHandlerInterface> disposition_route;
  std::shared_ptr<const AdminApprovalFlowHandlerInterface> approval_flow;
};

class Router {
 public:
  Router(config::Config config, std::shared_ptr<const AccessMiddleware> access, Handlers handlers)
      : config_(std::move(config)), access_(std::move(access)), handlers_(std::move(handlers)) {}

  // A fresh engine with the global chain and every route of the table.
  std::unique_ptr<Engine> Init() const;

 private:
  void addAppRoutes(Engine& engine) const;
  // The sign-in guard of a guarded group (nothing while no access middleware is wired).
  HandlersChain Guard() const;
  // The handler behind the administrator check, for the write routes of administration groups.
  HandlersChain AdminOnly(HandlerFunc handler) const;

  config::Config config_;
  std::shared_ptr<const AccessMiddleware> access_;
  Handlers handlers_;
};

// Binds a const handler operation to the route table.
template <class H>
HandlerFunc Bind(const std::shared_ptr<const H>& handler, void (H::*operation)(HttpContext&) const) {
  return [handler, operation](HttpContext& c) { ((*handler).*operation)(c); };
}

}  // namespace korvane::router
