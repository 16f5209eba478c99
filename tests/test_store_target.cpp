// The store target reader: what it makes of odd targets, what it hands
// libpq, and that no piece of a password survives in what it shows, in its
// reasons, or in a client message it scrubs.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "store_target.h"

namespace {

using zelq::store_target::Kind;
using Params = std::vector<std::pair<std::string, std::string>>;

struct Case {
	std::string target;
	Kind kind;
	Params params;  // handed to libpq, in order
	std::string shown;
	// None may appear in what is shown, in the reason, or in a client message
	// quoting the password values after the scrub.
	std::vector<std::string> pieces;
};

const Case kCases[] = {
	// The user part ends at the last '@' before the hosts.
	{"postgresql://zuser:p@ss:w0rd@127.0.0.1/zdb", Kind::kPostgres,
		{{"user", "zuser"}, {"password", "p@ss:w0rd"}, {"host", "127.0.0.1"}, {"dbname", "zdb"}},
		"postgresql://zuser:***@127.0.0.1/zdb", {"p@ss", "w0rd"}},
	{"POSTGRESQL://zuser:Kq7sec@db.example.net:6432/zdb", Kind::kPostgres,
		{{"user", "zuser"}, {"password", "Kq7sec"}, {"host", "db.example.net"}, {"port", "6432"}, {"dbname", "zdb"}},
		"POSTGRESQL://zuser:***@db.example.net:6432/zdb", {"Kq7sec"}},
	{"PostGres://zuser:Kq7sec@db", Kind::kPostgres, {{"user", "zuser"}, {"password", "Kq7sec"}, {"host", "db"}},
		"PostGres://zuser:***@db", {"Kq7sec"}},
	// A '/' or '?' in the password: the plain reading fails (a port "Ab"),
	// the one up to the later '@' holds.
	{"postgresql://u:Ab/Cd9@db/zdb", Kind::kPostgres,
		{{"user", "u"}, {"password", "Ab/Cd9"}, {"host", "db"}, {"dbname", "zdb"}}, "postgresql://u:***@db/zdb",
		{"Ab/Cd9", "Cd9@"}},
	{"postgresql://u:Ab?Cd9=1@db/zdb", Kind::kPostgres,
		{{"user", "u"}, {"password", "Ab?Cd9=1"}, {"host", "db"}, {"dbname", "zdb"}}, "postgresql://u:***@db/zdb",
		{"Cd9=1"}},
	{"postgresql://u:Ab;Cd9@db/zdb", Kind::kPostgres,
		{{"user", "u"}, {"password", "Ab;Cd9"}, {"host", "db"}, {"dbname", "zdb"}}, "postgresql://u:***@db/zdb",
		{"Ab;", ";Cd9"}},
	// Percent escapes are decoded for libpq; neither form is shown.
	{"postgresql://u%40corp:Ab%40Cd9%3A%2F@db/zdb", Kind::kPostgres,
		{{"user", "u@corp"}, {"password", "Ab@Cd9:/"}, {"host", "db"}, {"dbname", "zdb"}},
		"postgresql://u%40corp:***@db/zdb", {"Ab%40", "Ab@Cd9", "Cd9%3A"}},
	{"postgresql://db/zdb?user=u&password=Ab%26Cd9&sslmode=require&PassWord=Ef8gh", Kind::kPostgres,
		{{"host", "db"}, {"dbname", "zdb"}, {"user", "u"}, {"password", "Ab&Cd9"}, {"sslmode", "require"},
			{"password", "Ef8gh"}},
		"postgresql://db/zdb?user=u&password=***&sslmode=require&PassWord=***", {"Ab&Cd9", "Ab%26Cd9", "Ef8gh"}},
	// A password that is also the host's name hides the host as well.
	{"postgresql://u:dbhost7@dbhost7/zdb?sslpassword=Kp3q", Kind::kPostgres,
		{{"user", "u"}, {"password", "dbhost7"}, {"host", "dbhost7"}, {"dbname", "zdb"}, {"sslpassword", "Kp3q"}},
		"postgresql://u:***@***/zdb?sslpassword=***", {"dbhost7", "Kp3q"}},
	// Several hosts, IPv6 in brackets, a port for some.
	{"postgresql://u:Zx4c@[::1]:5433,db2,[fe80::1]/zdb?target_session_attrs=read-write", Kind::kPostgres,
		{{"user", "u"}, {"password", "Zx4c"}, {"host", "::1,db2,fe80::1"}, {"port", "5433,,"}, {"dbname", "zdb"},
			{"target_session_attrs", "read-write"}},
		"postgresql://u:***@[::1]:5433,db2,[fe80::1]/zdb?target_session_attrs=read-write", {"Zx4c"}},
	// A socket folder as host, and the URI spellings libpq takes.
	{"postgres://%2Fvar%2Frun%2Fpg:5433/zdb?ssl=true&application_name=z%20q", Kind::kPostgres,
		{{"host", "/var/run/pg"}, {"port", "5433"}, {"dbname", "zdb"}, {"sslmode", "require"},
			{"application_name", "z q"}},
		"postgres://%2Fvar%2Frun%2Fpg:5433/zdb?ssl=true&application_name=z%20q", {}},
	{"postgresql://zelq@/zdb?host=/tmp/s", Kind::kPostgres, {{"user", "zelq"}, {"dbname", "zdb"}, {"host", "/tmp/s"}},
		"postgresql://zelq@/zdb?host=/tmp/s", {}},
	{"postgresql://u:@db", Kind::kPostgres, {{"user", "u"}, {"host", "db"}}, "postgresql://u:***@db", {}},
	// libpq's key=value form: quotes, backslashes, spaces around '='.
	{"host=db port=5433 dbname=zdb user=u password='Ab Cd9\\'e\\\\f'", Kind::kPostgres,
		{{"host", "db"}, {"port", "5433"}, {"dbname", "zdb"}, {"user", "u"}, {"password", "Ab Cd9'e\\f"}},
		"host=db port=5433 dbname=zdb user=u password=***", {"Cd9", "Ab Cd9\\'e"}},
	{"  host = db  password = Ab;Cd9 sslpassword='' Sslmode=require", Kind::kPostgres,
		{{"host", "db"}, {"password", "Ab;Cd9"}, {"sslmode", "require"}},
		"  host = db  password = *** sslpassword=*** Sslmode=require", {"Ab;Cd9", "Cd9"}},
	{"password=Ab\\ Cd9 host=db", Kind::kPostgres, {{"password", "Ab Cd9"}, {"host", "db"}}, "password=*** host=db",
		{"Cd9"}},

	// Refused, and shown without any of their text.
	{"postgresql://u:12/Ab3@db/zdb", Kind::kRefused, {}, "postgresql://***", {"Ab3", "12"}},  // reads two ways
	{"postgresql://u:Pw7k@db:99999/zdb", Kind::kRefused, {}, "postgresql://***", {"Pw7k"}},
	{"postgresql://u:Pw7k@db/zdb?sslmod=require", Kind::kRefused, {}, "postgresql://***", {"Pw7k"}},
	{"postgresql://u:Pw7k%zz@db/zdb", Kind::kRefused, {}, "postgresql://***", {"Pw7k"}},
	{"postgresql://u:Pw7k%00@db/zdb", Kind::kRefused, {}, "postgresql://***", {"Pw7k"}},
	{"postgresql://u:Pw7k@db:x:y/zdb", Kind::kRefused, {}, "postgresql://***", {"Pw7k"}},
	{"postgresql://u:Pw7k@db/zdb?password", Kind::kRefused, {}, "postgresql://***", {"Pw7k"}},
	{"postgresql://zuser:Pw7k", Kind::kRefused, {}, "postgresql://***", {"Pw7k"}},  // cut short: a port "Pw7k"
	{"postgres:u:Pw7k@db", Kind::kRefused, {}, "postgres:***", {"Pw7k"}},
	{"mysql://u:Pw7k@db/zdb", Kind::kRefused, {}, "mysql://***", {"Pw7k"}},
	{"host=db password='Pw7k", Kind::kRefused, {}, "***", {"Pw7k"}},
	{"host=db passwd=Pw7k", Kind::kRefused, {}, "***", {"Pw7k"}},
	{"host=db Pw7k", Kind::kRefused, {}, "***", {"Pw7k"}},
	{"audit=Pw7k.db", Kind::kRefused, {}, "***", {"Pw7k"}},
	{"/var/zelq/x host=db password=Pw7k", Kind::kRefused, {}, "***", {"Pw7k"}},
	{"", Kind::kRefused, {}, "", {}},

	// File paths.
	{"var/audit.db", Kind::kFile, {}, "var/audit.db", {}},
	{"/data/postgresql://x", Kind::kFile, {}, "/data/postgresql://x", {}},
	{"/tmp/a:b@c;d.db", Kind::kFile, {}, "/tmp/a:b@c;d.db", {}},
	{"./audit=1.db", Kind::kFile, {}, "./audit=1.db", {}},
	{"my audit.db", Kind::kFile, {}, "my audit.db", {}},
	{"c:audit.db", Kind::kFile, {}, "c:audit.db", {}},
};

std::string joined(const Params &params)
{
	std::string out;
	for (const auto &[key, value] : params)
		out += key + "=[" + value + "] ";
	return out;
}

TEST(StoreTarget, OddTargetsAreReadAndShownWithoutAPieceOfTheirPassword)
{
	for (const Case &c : kCases) {
		SCOPED_TRACE(c.target);
		const auto read = zelq::store_target::read(c.target);
		EXPECT_EQ(read.kind, c.kind) << read.why;
		EXPECT_EQ(joined(read.params), joined(c.params));
		EXPECT_EQ(read.shown, c.shown);
		EXPECT_EQ(read.why.empty(), c.kind != Kind::kRefused) << read.why;
		// A client message quoting each secret value as handed and as written.
		std::string message = "libpq: \"" + c.target + "\"";
		for (const auto &[key, value] : read.params)
			message += " " + key + " \"" + value + "\"";
		const std::string scrubbed = read.scrub(message);
		for (const std::string &piece : c.pieces) {
			EXPECT_EQ(read.shown.find(piece), std::string::npos) << piece;
			EXPECT_EQ(read.why.find(piece), std::string::npos) << piece << " in " << read.why;
			if (c.kind == Kind::kPostgres) {
				EXPECT_EQ(scrubbed.find(piece), std::string::npos) << piece << " in " << scrubbed;
			}
		}
	}
}

}  // namespace
