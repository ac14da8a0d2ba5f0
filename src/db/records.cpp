/*
 * Turns each persisted record into the bound values of its columns and reads it back from a result
 * row, both strictly by position in schema order. Values pushes the shared base columns through
 * appendBase, then the record's own fields. Read walks the same columns with a Reader that starts
 * at a given index, so a row holding several tables' columns can be read piece by piece. Reader
 * keeps reading after a bad value so later positions stay aligned, and Done turns the first
 * recorded error into the result.
 */
#include "db/records.hpp"

#include <fmt/format.h>

#include "db/query.hpp"
#include "util/timefmt.hpp"

namespace db {
namespace {

// Timestamps are stored as text in the FormatStored format and are read back with ParseStored.
Value instant(const util::Instant& t) {
  return Value::Text(util::FormatStored(t));
}
Value optInstant(const std::optional<util::Instant>& t) {
  // An absent timestamp binds as SQL NULL rather than as an empty string.
  return t ? instant(*t) : Value::Null();
}
Value optText(const std::optional<std::string>& s) {
  return s ? Value::Text(*s) : Value::Null();
}

// A reader that walks the row's columns in order and keeps the first error.
class Reader {
 public:
  // first is the index of the record's first column in the row; it is 0 when the row holds only
  // this table.
  Reader(const Row& row, int first, std::string_view table) : row_(row), i_(first), table_(table) {}

  std::string Text() { return row_.Text(i_++); }
  bool Bool() { return row_.Bool(i_++); }
  std::int64_t Int() { return row_.Int(i_++); }
  util::Instant Instant() {
    auto t = OptInstant();
    // A NULL column becomes a default Instant with no error; only a value that fails to parse
    // records an error.
    return t ? *t : util::Instant{};
  }
  std::optional<util::Instant> OptInstant() {
    // The index moves on before the null check and the parse, so a bad column does not shift the
    // columns after it.
    const int col = i_++;
    if (row_.IsNull(col)) return std::nullopt;
    auto t = util::ParseStored(row_.TextView(col));
    if (!t) {
      fail(col, t.error().message);
      return std::nullopt;
    }
    return *t;
  }
  std::optional<model::DetailMap> Details() {
    const int col = i_++;
    std::optional<std::string_view> text;
    // A NULL column reaches FromColumn as absent text, and FromColumn decides whether to accept
    // it.
    if (!row_.IsNull(col)) text = row_.TextView(col);
    auto d = model::details::FromColumn(text);
    if (!d) {
      fail(col, d.error().message);
      return std::nullopt;
    }
    return *d;
  }

  template <class T>
  util::Result<T> Done(T record) {
    // Any failed column throws away the whole record, and the error names only the first bad
    // column.
    if (err_) return util::Fail(std::move(*err_));
    return record;
  }

 private:
  void fail(int col, std::string_view why) {
    // Later errors are dropped so the message describes the first failure, in the form "invalid
    // value in <table>.<column>: <reason>".
    if (err_) return;
    err_ = util::Error(fmt::format("invalid value in {}.{}: {}", table_, row_.Name(col), why),
                       util::ErrorKind::kDatabase);
  }

  const Row& row_;
  int i_;
  std::string_view table_;
  std::optional<util::Error> err_;
};

// Every table starts with these three base columns in this order, and readBase reads them back in
// the same order.
void appendBase(Args& a, const model::BaseModel& b) {
  a.push_back(Value::Text(b.ID));
  a.push_back(instant(b.DateCreated));
  a.push_back(instant(b.DateUpdated));
}
void readBase(Reader& r, model::BaseModel& b) {
  b.ID = r.Text();
  b.DateCreated = r.Instant();
  b.DateUpdated = r.Instant();
}

}  // namespace

// A table t with columns a and b gives "t"."a", "t"."b". Qualifying each column keeps names clear
// when joins bring in other tables. A table with no columns gives an empty string.
std::string ColumnList(const model::schema::Table& table) {
  std::string out;
  const std::string t = QuoteIdent(table.name);
  for (const auto& c : table.columns) {
    if (!out.empty()) out += ", ";
    out += t;
    out += '.';
    out += QuoteIdent(c.name);
  }
  return out;
}

Args Record<model::User>::Values(const model::User& u) {
  Args a;
  // The reserve matches the column count, but correctness depends on the push order mirroring
  // kTable.columns and the Read below.
  a.reserve(kTable.columns.size());
  appendBase(a, u);
  a.push_back(Value::Text(u.Email));
  a.push_back(Value::Text(u.Username));
  a.push_back(Value::Text(u.Name));
  // The password hash and the tokens are bound with Secret so the statement trace masks them.
  a.push_back(Value::Secret(u.PasswordHash));
  a.push_back(Value::Bool(u.Active));
  a.push_back(Value::Bool(u.EmailVerified));
  a.push_back(Value::Secret(u.EmailVerificationToken));
  a.push_back(Value::Secret(u.PasswordResetToken));
  a.push_back(optInstant(u.PasswordResetExpires));
  a.push_back(optInstant(u.LastLogin));
  a.push_back(Value::Int(u.LoginAttempts));
  a.push_back(optInstant(u.LockedUntil));
  a.push_back(Value::Bool(u.TwoFactorEnabled));
  a.push_back(Value::Secret(u.TwoFactorSecret));
  return a;
}

util::Result<model::User> Record<model::User>::Read(const Row& row, int first) {
  Reader r(row, first, kTable.name);
  model::User u;
  readBase(r, u);
  u.Email = r.Text();
  u.Username = r.Text();
  u.Name = r.Text();
  // Secret columns come back as ordinary text; masking applies only when they are bound.
  u.PasswordHash = r.Text();
  u.Active = r.Bool();
  u.EmailVerified = r.Bool();
  u.EmailVerificationToken = r.Text();
  u.PasswordResetToken = r.Text();
  u.PasswordResetExpires = r.OptInstant();
  u.LastLogin = r.OptInstant();
  u.LoginAttempts = r.Int();
  u.LockedUntil = r.OptInstant();
  u.TwoFactorEnabled = r.Bool();
  u.TwoFactorSecret = r.Text();
  return r.Done(std::move(u));
}

Args Record<model::Role>::Values(const model::Role& x) {
  Args a;
  a.reserve(kTable.columns.size());
  appendBase(a, x);
  a.push_back(Value::Text(x.Name));
  a.push_back(Value::Text(x.Description));
  a.push_back(Value::Bool(x.Active));
  a.push_back(Value::Bool(x.System));
  return a;
}

util::Result<model::Role> Record<model::Role>::Read(const Row& row, int first) {
  Reader r(row, first, kTable.name);
  model::Role x;
  readBase(r, x);
  x.Name = r.Text();
  x.Description = r.Text();
  x.Active = r.Bool();
  // Role's four fields follow the base columns in the same order that Values pushes them.
  x.System = r.Bool();
  return r.Done(std::move(x));
}

Args Record<model::Permission>::Values(const model::Permission& x) {
  Args a;
  a.reserve(kTable.columns.size());
  appendBase(a, x);
  a.push_back(Value::Text(x.Name));
  a.push_back(Value::Text(x.Description));
  a.push_back(Value::Text(x.Category));
  a.push_back(Value::Bool(x.Active));
  a.push_back(Value::Bool(x.System));
  return a;
}

util::Result<model::Permission> Record<model::Permission>::Read(const Row& row, int first) {
  Reader r(row, first, kTable.name);
  model::Permission x;
  readBase(r, x);
  x.Name = r.Text();
  x.Description = r.Text();
  x.Category = r.Text();
  x.Active = r.Bool();
  x.System = r.Bool();
  return r.Done(std::move(x));
}

Args Record<model::SystemConfig>::Values(const model::SystemConfig& x) {
  Args a;
  a.reserve(kTable.columns.size());
  appendBase(a, x);
  a.push_back(Value::Text(x.Key));
  // The value of a secret setting is a secret.
  a.push_back(Value{x.Value, x.IsSecret});
  // A secret setting's default is masked just like its current value.
  a.push_back(Value{x.DefaultValue, x.IsSecret});
  a.push_back(Value::Text(x.Description));
  a.push_back(Value::Text(x.Category));
  a.push_back(Value::Text(x.DataType));
  a.push_back(Value::Bool(x.IsEditable));
  a.push_back(Value::Bool(x.IsSecret));
  // DateModified is a plain string field and is stored as given, not through the timestamp format.
  a.push_back(Value::Text(x.DateModified));
  return a;
}

util::Result<model::SystemConfig> Record<model::SystemConfig>::Read(const Row& row, int first) {
  Reader r(row, first, kTable.name);
  model::SystemConfig x;
  readBase(r, x);
  x.Key = r.Text();
  // Value is read as plain text whether or not the setting is secret.
  x.Value = r.Text();
  x.DefaultValue = r.Text();
  x.Description = r.Text();
  x.Category = r.Text();
  x.DataType = r.Text();
  x.IsEditable = r.Bool();
  x.IsSecret = r.Bool();
  x.DateModified = r.Text();
  return r.Done(std::move(x));
}

Args Record<model::AuditLog>::Values(const model::AuditLog& x) {
  Args a;
  a.reserve(kTable.columns.size());
  appendBase(a, x);
  a.push_back(Value::Text(x.UserID));
  a.push_back(Value::Text(x.Action));
  a.push_back(Value::Text(x.Resource));
  a.push_back(Value::Text(x.ResourceID));
  // Details are serialized with ToColumn, and an absent result binds NULL.
  a.push_back(optText(model::details::ToColumn(x.Details)));
  a.push_back(Value::Text(x.IPAddress));
  a.push_back(Value::Text(x.UserAgent));
  a.push_back(Value::Bool(x.Success));
  a.push_back(Value::Text(x.ErrorMsg));
  a.push_back(Value::Int(x.Duration));
  a.push_back(Value::Text(x.SessionID));
  a.push_back(Value::Text(x.RequestID));
  return a;
}

util::Result<model::AuditLog> Record<model::AuditLog>::Read(const Row& row, int first) {
  Reader r(row, first, kTable.name);
  model::AuditLog x;
  readBase(r, x);
  x.UserID = r.Text();
  x.Action = r.Text();
  x.Resource = r.Text();
  x.ResourceID = r.Text();
  // A details column that FromColumn rejects fails the whole record with a database error.
  x.Details = r.Details();
  x.IPAddress = r.Text();
  x.UserAgent = r.Text();
  x.Success = r.Bool();
  x.ErrorMsg = r.Text();
  x.Duration = r.Int();
  x.SessionID = r.Text();
  x.RequestID = r.Text();
  return r.Done(std::move(x));
}

Args Record<model::SecurityEvent>::Values(const model::SecurityEvent& x) {
  Args a;
  a.reserve(kTable.columns.size());
  appendBase(a, x);
  a.push_back(Value::Text(x.EventType));
  a.push_back(Value::Text(x.Severity));
  a.push_back(Value::Text(x.UserID));
  a.push_back(Value::Text(x.IPAddress));
  a.push_back(Value::Text(x.UserAgent));
  a.push_back(Value::Text(x.Resource));
  a.push_back(Value::Text(x.Action));
  a.push_back(Value::Bool(x.Success));
  a.push_back(Value::Bool(x.Blocked));
  a.push_back(Value::Text(x.Message));
  a.push_back(optText(model::details::ToColumn(x.Details)));
  a.push_back(Value::Text(x.SessionID));
  a.push_back(Value::Text(x.RequestID));
  a.push_back(Value::Text(x.CountryCode));
  a.push_back(Value::Text(x.City));
  a.push_back(Value::Bool(x.Resolved));
  a.push_back(Value::Text(x.ResolvedBy));
  // Stays NULL until the event has a resolution time.
  a.push_back(optInstant(x.ResolvedAt));
  a.push_back(Value::Text(x.Notes));
  return a;
}

util::Result<model::SecurityEvent> Record<model::SecurityEvent>::Read(const Row& row, int first) {
  Reader r(row, first, kTable.name);
  model::SecurityEvent x;
  readBase(r, x);
  x.EventType = r.Text();
  x.Severity = r.Text();
  x.UserID = r.Text();
  x.IPAddress = r.Text();
  x.UserAgent = r.Text();
  x.Resource = r.Text();
  x.Action = r.Text();
  x.Success = r.Bool();
  x.Blocked = r.Bool();
  x.Message = r.Text();
  x.Details = r.Details();
  x.SessionID = r.Text();
  x.RequestID = r.Text();
  x.CountryCode = r.Text();
  x.City = r.Text();
  x.Resolved = r.Bool();
  x.ResolvedBy = r.Text();
  // NULL gives no value, and an unparseable timestamp fails the record.
  x.ResolvedAt = r.OptInstant();
  x.Notes = r.Text();
  return r.Done(std::move(x));
}

}  // namespace db
