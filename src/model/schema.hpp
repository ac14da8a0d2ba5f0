/*
 * Describes every persisted table as compile-time data: flat constexpr arrays of columns, unique
 * constraints, foreign keys and indexes in detail, bound into Table values through spans. The
 * spans view static arrays, so Table values and kAllTables can be copied freely without dangling.
 * Six record tables use the single id key, while user_roles and role_permissions have two-column
 * keys and foreign keys to the tables they link. kAllTables lists the tables so that every table a
 * foreign key references comes earlier, which lets a migration create them in that order.
 */
#pragma once

// The persisted schema of every record, as data for the migration. Names are written
// unquoted here; statements should quote every identifier ("key" and "value" are keywords).

#include <array>
#include <span>
#include <string_view>

namespace model::schema {

// One column as the migration declares it; aggregate initialization leaves notNull false and
// defaultValue empty when only name and type are given.
struct Column {
  std::string_view name;
  std::string_view type;  // SQL type as declared, e.g. "varchar(36)", "datetime", "numeric"
  bool notNull = false;
  std::string_view defaultValue = {};  // SQL literal ("true", "false", "0"); empty: none
};

// A single-column unique constraint; its name is the constraint's own, separate from the column.
struct Unique {
  std::string_view name;  // constraint name, e.g. "uni_users_email"
  std::string_view column;
};

// refTable is a table name from this header, such as "users".
struct ForeignKey {
  std::string_view name;  // constraint name, e.g. "fk_user_roles_user"
  std::string_view column;
  std::string_view refTable;
  std::string_view refColumn;  // no ON DELETE / ON UPDATE action
};

struct Index {
  std::string_view name;  // not unique, one column
  std::string_view column;
};

// A table's whole shape; an empty span, written {} in the definitions below, means the table has
// none of that item.
struct Table {
  std::string_view name;
  std::span<const Column> columns;  // in order
  // Names taken from columns: one for the record tables, two for the link tables.
  std::span<const std::string_view> primaryKey;
  std::span<const Unique> uniques;
  std::span<const ForeignKey> foreignKeys;
  std::span<const Index> indexes;
};

namespace detail {

// The one-column primary key shared by the six record tables.
inline constexpr std::string_view kIDKey[] = {"id"};

// Flags such as active are numeric columns whose default is the literal true or false; the token,
// reset and lock columns have neither notNull nor a default, so they may stay null.
inline constexpr Column kUsersColumns[] = {
    {"id", "varchar(36)"},
    {"date_created", "datetime", true},
    {"date_updated", "datetime", true},
    {"email", "varchar(255)", true},
    {"username", "varchar(100)", true},
    {"name", "varchar(255)", true},
    {"password_hash", "text", true},
    {"active", "numeric", false, "true"},
    {"email_verified", "numeric", false, "false"},
    {"email_verification_token", "varchar(255)"},
    {"password_reset_token", "varchar(255)"},
    {"password_reset_expires", "datetime"},
    {"last_login", "datetime"},
    {"login_attempts", "integer", false, "0"},
    {"locked_until", "datetime"},
    {"two_factor_enabled", "numeric", false, "false"},
    {"two_factor_secret", "varchar(255)"},
};
// Email and username are each unique on their own, not as a pair.
inline constexpr Unique kUsersUniques[] = {
    {"uni_users_email", "email"},
    {"uni_users_username", "username"},
};

// Only name is unique; description is nullable text and system defaults to false.
inline constexpr Column kRolesColumns[] = {
    {"id", "varchar(36)"},
    {"date_created", "datetime", true},
    {"date_updated", "datetime", true},
    {"name", "varchar(100)", true},
    {"description", "text"},
    {"active", "numeric", false, "true"},
    {"system", "numeric", false, "false"},
};
inline constexpr Unique kRolesUniques[] = {{"uni_roles_name", "name"}};

inline constexpr Column kPermissionsColumns[] = {
    {"id", "varchar(36)"},
    {"date_created", "datetime", true},
    {"date_updated", "datetime", true},
    {"name", "varchar(100)", true},
    {"description", "text"},
    {"category", "varchar(50)"},
    {"active", "numeric", false, "true"},
    {"system", "numeric", false, "false"},
};
inline constexpr Unique kPermissionsUniques[] = {{"uni_permissions_name", "name"}};

// Only key is required; is_editable defaults to true and is_secret to false.
inline constexpr Column kSystemConfigsColumns[] = {
    {"id", "varchar(36)"},
    {"date_created", "datetime", true},
    {"date_updated", "datetime", true},
    {"key", "varchar(255)", true},
    {"value", "text"},
    {"default_value", "text"},
    {"description", "text"},
    {"category", "varchar(100)"},
    {"data_type", "varchar(50)"},
    {"is_editable", "numeric", false, "true"},
    {"is_secret", "numeric", false, "false"},
    {"date_modified", "varchar(50)"},
};
inline constexpr Unique kSystemConfigsUniques[] = {{"uni_system_configs_key", "key"}};

inline constexpr Column kAuditLogsColumns[] = {
    {"id", "varchar(36)"},
    {"date_created", "datetime", true},
    {"date_updated", "datetime", true},
    {"user_id", "varchar(36)"},
    {"action", "varchar(100)", true},
    {"resource", "varchar(100)", true},
    {"resource_id", "varchar(36)"},
    {"details", "text"},
    {"ip_address", "varchar(45)"},
    {"user_agent", "text"},
    {"success", "numeric", false, "true"},
    {"error_msg", "text"},
    {"duration", "integer"},
    {"session_id", "varchar(255)"},
    {"request_id", "varchar(255)"},
};
// Audit rows point at users through user_id, which may be null because the column is not notNull.
inline constexpr ForeignKey kAuditLogsForeignKeys[] = {
    {"fk_users_audit_logs", "user_id", "users", "id"},
};
// Five single-column, non-unique indexes for filtering audit rows.
inline constexpr Index kAuditLogsIndexes[] = {
    {"idx_audit_logs_user_id", "user_id"},   {"idx_audit_logs_action", "action"},
    {"idx_audit_logs_resource", "resource"}, {"idx_audit_logs_resource_id", "resource_id"},
    {"idx_audit_logs_success", "success"},
};

// Unlike in audit_logs, success has no default here, while blocked and resolved default to false.
inline constexpr Column kSecurityEventsColumns[] = {
    {"id", "varchar(36)"},
    {"date_created", "datetime", true},
    {"date_updated", "datetime", true},
    {"event_type", "varchar(100)", true},
    {"severity", "varchar(20)", true},
    {"user_id", "varchar(36)"},
    {"ip_address", "varchar(45)"},
    {"user_agent", "text"},
    {"resource", "varchar(100)"},
    {"action", "varchar(100)"},
    {"success", "numeric"},
    {"blocked", "numeric", false, "false"},
    {"message", "text"},
    {"details", "text"},
    {"session_id", "varchar(255)"},
    {"request_id", "varchar(255)"},
    {"country_code", "varchar(2)"},
    {"city", "varchar(100)"},
    {"resolved", "numeric", false, "false"},
    {"resolved_by", "varchar(36)"},
    {"resolved_at", "datetime"},
    {"notes", "text"},
};
// Both user_id and resolved_by reference users.id, so users must exist before this table.
inline constexpr ForeignKey kSecurityEventsForeignKeys[] = {
    {"fk_security_events_user", "user_id", "users", "id"},
    {"fk_security_events_resolver", "resolved_by", "users", "id"},
};
inline constexpr Index kSecurityEventsIndexes[] = {
    {"idx_security_events_event_type", "event_type"},
    {"idx_security_events_severity", "severity"},
    {"idx_security_events_user_id", "user_id"},
    {"idx_security_events_ip_address", "ip_address"},
    {"idx_security_events_success", "success"},
    {"idx_security_events_blocked", "blocked"},
    {"idx_security_events_resolved", "resolved"},
};

// A link table with no surrogate id; the pair of ids below is its key, so a user holds a given
// role at most once.
inline constexpr Column kUserRolesColumns[] = {
    {"user_id", "varchar(36)"},
    {"role_id", "varchar(36)"},
};
inline constexpr std::string_view kUserRolesKey[] = {"user_id", "role_id"};
inline constexpr ForeignKey kUserRolesForeignKeys[] = {
    {"fk_user_roles_user", "user_id", "users", "id"},
    {"fk_user_roles_role", "role_id", "roles", "id"},
};

// Same shape as user_roles: two id columns, a composite key and one foreign key per side.
inline constexpr Column kRolePermissionsColumns[] = {
    {"role_id", "varchar(36)"},
    {"permission_id", "varchar(36)"},
};
inline constexpr std::string_view kRolePermissionsKey[] = {"role_id", "permission_id"};
// Each side references its record table, which is why roles and permissions come before this table
// in kAllTables.
inline constexpr ForeignKey kRolePermissionsForeignKeys[] = {
    {"fk_role_permissions_role", "role_id", "roles", "id"},
    {"fk_role_permissions_permission", "permission_id", "permissions", "id"},
};

}  // namespace detail

// Record tables without foreign keys pass {} for both foreignKeys and indexes.
inline constexpr Table kUsers{
    "users", detail::kUsersColumns, detail::kIDKey, detail::kUsersUniques, {}, {}};
inline constexpr Table kRoles{
    "roles", detail::kRolesColumns, detail::kIDKey, detail::kRolesUniques, {}, {}};
inline constexpr Table kPermissions{"permissions",
                                    detail::kPermissionsColumns,
                                    detail::kIDKey,
                                    detail::kPermissionsUniques,
                                    {},
                                    {}};
inline constexpr Table kSystemConfigs{"system_configs",
                                      detail::kSystemConfigsColumns,
                                      detail::kIDKey,
                                      detail::kSystemConfigsUniques,
                                      {},
                                      {}};
inline constexpr Table kAuditLogs{
    "audit_logs", detail::kAuditLogsColumns,     detail::kIDKey,
    {},           detail::kAuditLogsForeignKeys, detail::kAuditLogsIndexes};
inline constexpr Table kSecurityEvents{"security_events",
                                       detail::kSecurityEventsColumns,
                                       detail::kIDKey,
                                       {},
                                       detail::kSecurityEventsForeignKeys,
                                       detail::kSecurityEventsIndexes};
// Link tables pass their two-column key instead of kIDKey and have no indexes of their own.
inline constexpr Table kUserRoles{
    "user_roles", detail::kUserRolesColumns,     detail::kUserRolesKey,
    {},           detail::kUserRolesForeignKeys, {}};
inline constexpr Table kRolePermissions{"role_permissions",
                                        detail::kRolePermissionsColumns,
                                        detail::kRolePermissionsKey,
                                        {},
                                        detail::kRolePermissionsForeignKeys,
                                        {}};

// Migration order: the six record tables in their order, then the two link tables.
inline constexpr std::array<Table, 8> kAllTables = {
    kUsers,     kRoles,          kPermissions, kSystemConfigs,
    kAuditLogs, kSecurityEvents, kUserRoles,   kRolePermissions,
};

}  // namespace model::schema
