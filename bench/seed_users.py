#!/usr/bin/env python3
"""Adds N users, each linked to the seeded "user" role, straight into a server's
SQLite file, for the listing benchmark (creating them through the API would cost a
bcrypt hash each). Their password hash is a fixed placeholder: nobody logs in as them."""
import sqlite3
import sys
import uuid
from datetime import datetime, timezone

path = sys.argv[1]
if sys.argv[2] == "--second-role":
    # Links an existing user to the seeded "user" role as well.
    db = sqlite3.connect(path, timeout=5)
    with db:
        db.execute(
            "INSERT OR IGNORE INTO user_roles (user_id, role_id) SELECT u.id, r.id FROM users u, roles r"
            " WHERE u.username = ? AND r.name = 'user'",
            (sys.argv[3],),
        )
    sys.exit(0)
count = int(sys.argv[2])
now = datetime.now(timezone.utc).strftime("%Y-%m-%d %H:%M:%S+00:00")
placeholder = "$2a$12$" + "x" * 53
db = sqlite3.connect(path, timeout=5)
role = db.execute("SELECT id FROM roles WHERE name = 'user'").fetchone()[0]
with db:
    for i in range(count):
        uid = str(uuid.uuid4())
        db.execute(
            "INSERT INTO users (id, date_created, date_updated, email, username, name, password_hash,"
            " active, email_verified, login_attempts, two_factor_enabled)"
            " VALUES (?, ?, ?, ?, ?, ?, ?, 1, 0, 0, 0)",
            (uid, now, now, f"bench{i}@example.com", f"bench{i}", f"Bench User {i}", placeholder),
        )
        db.execute("INSERT INTO user_roles (user_id, role_id) VALUES (?, ?)", (uid, role))
print(f"added {count} users")
