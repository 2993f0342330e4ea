/*
 * Turns a HomeStatus into text for a person or into one JSON object for scripts. Ages and
 * remaining times are reckoned from the status's own `now`, not from the clock, so they agree with
 * each other throughout a report. The text side builds labelled rows from small helpers that put
 * each case into words; the JSON side passes the raw numbers through a JsonWriter and writes null
 * where there is nothing to tell.
 */
#include "status/report.h"

#include <ctime>

#include "status/json.h"

namespace status {

namespace {

constexpr int64_t kMinute = 60;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kDay = 24 * kHour;

// Only 1 takes the singular: "0 packets", "1 packet", "2 packets".
std::string Plural(uint64_t n, const std::string& one, const std::string& many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A time after `now`, as a changed clock can leave behind, is called "in the future", so Span gets
// no negative number here.
std::string Ago(int64_t now, int64_t when) {
  return LocalTime(when) + " (" + (now >= when ? Span(now - when) + " ago" : "in the future") + ")";
}

std::string Files(const FileCount& files, int64_t now, const std::string& one, const std::string& many) {
  // Leaves before `oldest` is used: with no files it is 0 and would show as a date around 1970.
  if (files.count == 0) return "none";
  return Plural(files.count, one, many) + ", " + Plural(files.bytes, "byte", "bytes") + ", oldest " +
         Ago(now, files.oldest);
}

// The holder follows LockHolders: 0 is nobody, a negative number is a holder that cannot be told,
// and a positive one is a pid. The command is left out when it is empty, as when the process has
// ended since.
std::string Holder(const BusyMark& mark) {
  if (!mark.present) return "none";
  if (mark.holder == 0) return "left by a session that ended (nobody holds it; the next session takes it)";
  if (mark.holder < 0) return "held (by whom is not known)";
  return "held by process " + std::to_string(mark.holder) + (mark.command.empty() ? "" : " (" + mark.command + ")");
}

std::string CallLine(const LastCall& call, int64_t now) {
  if (!call.found) return "none in PALVO.LOG";
  // A `when` of 0 means there is no usable time, so the stamp is shown as text instead.
  std::string line = (call.when ? Ago(now, call.when) : call.stamp) + (call.outgoing ? ", called" : ", answered") +
                     ": " + call.result;
  // The counts are left out when all three are zero.
  if (call.sent || call.received || call.failed)
    line += " (" + std::to_string(call.sent) + " sent, " + std::to_string(call.received) + " received, " +
            std::to_string(call.failed) + " cut off)";
  if (!call.note.empty()) line += " [" + call.note + "]";
  return line + (call.ok ? "" : " - not as planned");
}

// Without a file name from the sender, the name it is kept under stands in. A size of 0 means the
// full size is not known, so " of N" is dropped.
std::string PartialLine(const Partial& p, int64_t now) {
  std::string line = (p.file.empty() ? p.kept_as : p.file) + ": " + std::to_string(p.bytes);
  if (p.size) line += " of " + std::to_string(p.size);
  line += " bytes, written " + Ago(now, p.changed) + " by " + p.program;
  // Use comes before age: a partial in use is not called due for removal even when its time is
  // past. One that has exactly reached removed_at is due.
  if (p.in_use) line += ", in use now";
  else if (p.removed_at > now) line += ", kept " + Span(p.removed_at - now) + " more";
  else line += ", due for removal";
  return line;
}

void Row(std::string* out, const std::string& label, const std::string& value) {
  std::string padded = "  " + label;
  constexpr size_t kLabelWidth = 16;
  // The width includes the indent of two: "mail waiting" takes 14 columns and gets 2 spaces more.
  // A label that fills the width gets no space before its value.
  if (padded.size() < kLabelWidth) padded.resize(kLabelWidth, ' ');
  *out += padded + value + "\n";
}

// Writes the value for a key the caller has just written. Time() turns the 0 of an empty count
// into null.
void JsonFiles(JsonWriter* w, const FileCount& f) {
  w->BeginObject().Key("count").Unsigned(f.count).Key("bytes").Unsigned(f.bytes).Key("oldest").Time(f.oldest);
  w->EndObject();
}

void JsonPartials(JsonWriter* w, const std::vector<Partial>& partials) {
  w->BeginArray();
  for (const Partial& p : partials) {
    w->BeginObject().Key("program").String(p.program).Key("node").String(p.node).Key("file").String(p.file);
    w->Key("kept_as").String(p.kept_as).Key("bytes").Unsigned(p.bytes).Key("size").Unsigned(p.size);
    w->Key("changed").Time(p.changed).Key("removed_at").Time(p.removed_at).Key("in_use").Bool(p.in_use);
    w->EndObject();
  }
  w->EndArray();
}

}  // namespace

// Goes by the time zone of the process, so the same number can read differently elsewhere; the
// JSON report gives plain seconds instead.
std::string LocalTime(int64_t when) {
  const time_t t = static_cast<time_t>(when);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

// Shows one unit, rounded down: 59 gives "59 s", 119 gives "1 min", 7199 gives "1 h" and 172799
// gives "1 d".
std::string Span(int64_t seconds) {
  if (seconds < kMinute) return std::to_string(seconds) + " s";
  if (seconds < kHour) return std::to_string(seconds / kMinute) + " min";
  if (seconds < kDay) return std::to_string(seconds / kHour) + " h";
  return std::to_string(seconds / kDay) + " d";
}

std::string TextReport(const HomeStatus& home) {
  std::string out = "home " + home.kvpath + " (" + home.home_host + "), this node " + home.own_address +
                    ", mail drive " + home.mail_drive + "\n";
  for (const NodeStatus& node : home.nodes) {
    out += "\n" + node.address + (node.configured ? "  " + node.phone : "  (no node line in PALVO.CNF: never called, refused when it calls)") + "\n";
    Row(&out, "mail waiting", Files(node.mail, home.now, "packet", "packets"));
    std::string requests = Files(node.request_lists, home.now, "list", "lists");
    // The names follow the count after a colon, then with spaces between them: two names A and B
    // add ": A B", and none adds nothing.
    for (size_t i = 0; i < node.requests.size(); ++i) requests += (i ? " " : ": ") + node.requests[i];
    Row(&out, "requests", requests);
    Row(&out, "retired", "generation 1: " + std::to_string(node.retired[0]) +
                             ", generation 2: " + std::to_string(node.retired[1]));
    Row(&out, "last call", CallLine(node.last_call, home.now));
    Row(&out, "busy mark", Holder(node.busy));
    // Either this single row or one "partial" row for each file below.
    if (node.partials.empty()) Row(&out, "partials", "none");
    for (const Partial& p : node.partials) Row(&out, "partial", PartialLine(p, home.now));
  }
  // This section and the problems appear only when they have entries; in JSON their arrays are
  // there even when empty.
  if (!home.partials_of_unknown_sender.empty()) {
    out += "\npartials in MAILWORK of no known sender\n";
    for (const Partial& p : home.partials_of_unknown_sender) Row(&out, "partial", PartialLine(p, home.now));
  }
  if (!home.problems.empty()) {
    out += "\n";
    for (const std::string& problem : home.problems) out += "problem: " + problem + "\n";
  }
  return out;
}

// A node has the same keys whatever its state, so a script need not test whether one exists. The
// Begin and End calls must balance across the chained lines, also where a helper writes the value.
std::string JsonReport(const HomeStatus& home) {
  JsonWriter w;
  w.BeginObject().Key("shape").Number(kJsonShape).Key("now").Number(home.now);
  w.Key("home").BeginObject().Key("kvpath").String(home.kvpath).Key("dir").String(home.home_host).EndObject();
  w.Key("own_address").String(home.own_address).Key("mail_drive").String(home.mail_drive);
  w.Key("mailout").String(home.mailout_host).Key("mailwork").String(home.mailwork_host);
  w.Key("nodes").BeginArray();
  for (const NodeStatus& node : home.nodes) {
    w.BeginObject().Key("address").String(node.address).Key("node_extension").String(node.node_extension);
    w.Key("configured").Bool(node.configured).Key("phone").String(node.phone);
    w.Key("mail");
    JsonFiles(&w, node.mail);
    w.Key("retired").BeginObject().Key("generation1").Unsigned(node.retired[0]);
    w.Key("generation2").Unsigned(node.retired[1]).EndObject();
    w.Key("request_lists");
    JsonFiles(&w, node.request_lists);
    w.Key("requests").BeginArray();
    for (const std::string& r : node.requests) w.String(r);
    w.EndArray();
    // The key is written before the branch because both branches supply its one value: null, or
    // the object.
    w.Key("last_call");
    const LastCall& c = node.last_call;
    if (!c.found) {
      w.Null();
    } else {
      w.BeginObject().Key("stamp").String(c.stamp).Key("when").Time(c.when);
      w.Key("direction").String(c.outgoing ? "out" : "in").Key("result").String(c.result).Key("note").String(c.note);
      w.Key("ok").Bool(c.ok).Key("sent").Number(c.sent).Key("received").Number(c.received);
      w.Key("failed").Number(c.failed).EndObject();
    }
    w.Key("busy");
    if (!node.busy.present) w.Null();
    else {
      w.BeginObject().Key("holder");
      // Null here means held by an unknown process, while 0 means that nobody holds the mark; a
      // missing mark makes the whole "busy" value null.
      if (node.busy.holder < 0) w.Null();
      else w.Number(node.busy.holder);
      w.Key("command").String(node.busy.command).EndObject();
    }
    w.Key("partials");
    JsonPartials(&w, node.partials);
    w.EndObject();
  }
  w.EndArray();
  w.Key("partials_of_unknown_sender");
  JsonPartials(&w, home.partials_of_unknown_sender);
  w.Key("problems").BeginArray();
  for (const std::string& p : home.problems) w.String(p);
  // Closes the problems array, then the outermost object.
  w.EndArray().EndObject();
  return w.text() + "\n";
}

}  // namespace status
