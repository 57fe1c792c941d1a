/*
 * Renders the check reference in the form a request names. Describe silences the loggers, builds
 * the references, looks up the requested type and passes the result to one renderer; the renderers
 * return strings and Describe alone prints. Text, Markdown and roff share the two syntax
 * paragraphs and the table of time formats, so the three stay in step, while each has its own
 * escaping: Cell for Markdown tables, Roff for the man page.
 */
#include "exporter/describe.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "exporter/config_schema.h"
#include "platform/gotime/layout.h"
#include "platform/log/log.h"

namespace exporter {
namespace {

// This goes into plain text, Markdown and roff alike, so it must hold no markup that just one of
// them understands.
constexpr const char* kSpanSyntax =
    "A span is an optional sign and one or more decimal numbers, each with an optional fraction "
    "and a unit: ns, us, ms, s, m or h (90s, 5m, 1h30m, 1.5h, 250ms); 0 alone is the zero span. "
    "An empty text or a number without a unit is not a span.";
constexpr const char* kTimeFormats =
    "A timeFormat names one of the layouts below, written as the reference time "
    "Mon Jan 2 15:04:05 MST 2006 would appear in it (_2 is a day padded with a space). A name "
    "not in the list reads no stamp at all.";

std::string Kind(const ParamReference& p) { return p.integer ? "integer" : "text"; }

std::string Join(const std::vector<std::string>& items, const std::string& sep,
                 const std::string& open = "", const std::string& close = "") {
  std::string out;
  // The separator goes before each item but the first, and open and close wrap each item: a and b
  // with ", ", "<" and ">" give "<a>, <b>".
  for (size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + open + items[i] + close;
  return out;
}

std::string Padded(const std::string& s, size_t width) {
  // Text that fills or exceeds the width still gets one space, so columns never run together:
  // "text" at width 8 gets four spaces, a 30-letter type at width 28 gets one.
  return s.size() >= width ? s + " " : s + std::string(width - s.size(), ' ');
}

bool UsesTimeFormat(const CheckReference& ref) {
  return std::any_of(ref.params.begin(), ref.params.end(),
                     [](const ParamReference& p) { return p.key == "timeFormat"; });
}

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  // The search goes on after the inserted text. Cell turns "|" into "\|", which contains "|"
  // again, so starting over at the same place would never end. For the same reason, from must not
  // be empty.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Markdown table cells: a "|" would end the cell.
std::string Cell(const std::string& s) { return Replace(s, "|", "\\|"); }

// Roff text: backslashes and hyphens escaped, `code` in bold, no line starting with a dot.
std::string Roff(const std::string& s) {
  std::string out;
  bool bold = false;
  for (char c : s) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else if (c == '`') {
      // Each backtick switches between bold and roman, so they must come in pairs, or bold runs on
      // into the text that follows.
      out += bold ? "\\fR" : "\\fB";
      bold = !bold;
    } else {
      out += c;
    }
  }
  // Roff takes a line that begins with a dot or an apostrophe as a request. The zero-width \& in
  // front makes it ordinary text: ".py" becomes "\&.py".
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
  return out;
}

std::vector<std::string> Quoted(const std::vector<std::string>& v) {
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& s : v) out.push_back("`" + s + "`");
  return out;
}

}  // namespace

std::string DescribeList(const std::vector<CheckReference>& refs) {
  std::string out;
  for (const CheckReference& r : refs) {
    out += Padded(r.type, 28) + Padded(r.group, 19) + r.summary + "\n";
  }
  return out;
}

std::string DescribeType(const CheckReference& r) {
  std::string out = r.type + " (" + r.group + "): " + r.summary + "\n\nParameters (params):\n";
  if (r.params.empty()) out += "  none\n";
  for (const ParamReference& p : r.params) {
    out += "  " + Padded(p.key, 20) + Padded(Kind(p), 8) + p.meaning + "\n";
    // The 30 spaces are the indent of 2 plus the columns of 20 and 8 above, so this line starts
    // under the meaning as long as the key is shorter than 20 characters.
    out += std::string(30, ' ') + "absent or empty: " + p.absent + "\n";
  }
  out += "\nGauges:\n";
  for (const GaugeReference& g : r.gauges) {
    out += "  " + g.name + "  \"" + g.help + "\"\n";
    out += "    labels: " + Join(g.labels, ", ") + " (and the constant subsystem)\n";
    out += "    value:  " + g.values + "\n";
  }
  out += "\nReads: " + r.reads + "\n";
  if (!r.notes.empty()) out += "\nNote: " + r.notes + "\n";
  // The span syntax is shown when a parameter's meaning contains the words "a span", or when there
  // is a timeFormat. A new span parameter needs that wording in its meaning to bring the paragraph
  // along.
  if (UsesTimeFormat(r) || std::any_of(r.params.begin(), r.params.end(), [](const auto& p) {
        return p.meaning.find("a span") != std::string::npos;
      })) {
    out += std::string("\nSpans: ") + kSpanSyntax + "\n";
  }
  if (UsesTimeFormat(r)) {
    out += std::string("\nTime formats: ") + kTimeFormats + "\n";
    for (const auto& [name, layout] : metrics::timeFormatMap()) {
      out += "  " + Padded(name, 14) + layout + "\n";
    }
  }
  return out;
}

std::string ReferenceMarkdown(const std::vector<CheckReference>& refs) {
  std::string out = "| group | type | what it checks |\n|---|---|---|\n";
  for (const CheckReference& r : refs) {
    // The link leads to the "####" heading written for the same type further down, so the heading
    // must remain the bare type name.
    out += "| " + r.group + " | [`" + r.type + "`](#" + r.type + ") | " + Cell(r.summary) + " |\n";
  }
  out += std::string("\n") + kSpanSyntax + "\n\n" + kTimeFormats + "\n\n";
  out += "| time format | layout |\n|---|---|\n";
  for (const auto& [name, layout] : metrics::timeFormatMap()) {
    out += "| `" + name + "` | `" + layout + "` |\n";
  }
  for (const CheckReference& r : refs) {
    out += "\n#### " + r.type + "\n\n" + r.summary + " (" + r.group + ").\n\n";
    // A type without parameters gets no parameter table, rather than a header with no rows.
    if (!r.params.empty()) {
      out += "| parameter | kind | meaning | absent or empty |\n|---|---|---|---|\n";
      for (const ParamReference& p : r.params) {
        out += "| `" + p.key + "` | " + Kind(p) + " | " + Cell(p.meaning) + " | " + Cell(p.absent) +
               " |\n";
      }
      out += "\n";
    }
    out += "| gauge | help | labels | value |\n|---|---|---|---|\n";
    for (const GaugeReference& g : r.gauges) {
      out += "| `" + g.name + "` | " + Cell(g.help) + " | " + Join(Quoted(g.labels), ", ") + " | " +
             Cell(g.values) + " |\n";
    }
    out += "\nReads: " + r.reads + ".\n";
    if (!r.notes.empty()) out += "\n" + r.notes + "\n";
  }
  return out;
}

std::string ReferenceMan(const std::vector<CheckReference>& refs) {
  std::string out = ".SH \"CHECK TYPES\"\n";
  out += "Every gauge also carries the constant label\n.BR subsystem .\n.PP\n";
  out += Roff(kSpanSyntax) + "\n.PP\n" + Roff(kTimeFormats) + "\n.RS\n.nf\n";
  // These lines stand between .nf and .fi, where roff keeps line breaks and spaces; filled as a
  // paragraph, the padded columns would be lost.
  for (const auto& [name, layout] : metrics::timeFormatMap()) {
    out += Roff(Padded(name, 14) + layout) + "\n";
  }
  out += ".fi\n.RE\n";
  for (const CheckReference& r : refs) {
    out += ".SS " + r.type + "\n" + Roff(r.summary) + " (" + Roff(r.group) + ").\n";
    for (const ParamReference& p : r.params) {
      // .TP makes the next line the tag and indents what follows as its body. Requests are
      // recognised only at the start of a line, so each piece has to end in a line break.
      out += ".TP\n.B " + p.key + "\n(" + Kind(p) + ") " + Roff(p.meaning) +
             ".\nAbsent or empty: " + Roff(p.absent) + ".\n";
    }
    for (const GaugeReference& g : r.gauges) {
      out += ".TP\n.B " + Roff(g.name) + "\n\\(dq" + Roff(g.help) + "\\(dq; labels " +
             Roff(Join(g.labels, ", ")) + ": " + Roff(g.values) + ".\n";
    }
    out += ".PP\nReads: " + Roff(r.reads) + ".\n";
    if (!r.notes.empty()) out += ".PP\n" + Roff(r.notes) + "\n";
  }
  return out;
}

int Describe(const DescribeRequest& request) {
  // Building a check logs its registration and, for a check that cannot prepare, a fatal entry:
  // neither belongs in the reference.
  for (helpers::Logger* logger : {&helpers::Logobj(), &helpers::DefaultLogger()}) {
    logger->SetOutput(helpers::Logger::Output::kDiscard);
    // An exit function that does nothing lets the build go on after a fatal entry, so one check
    // that cannot prepare does not cut the reference short. Both settings stay in force
    // afterwards.
    logger->SetExitFunction([](int) {});
  }
  const std::vector<CheckReference> refs = BuildCheckReference(request.name_space);
  const auto it = std::find_if(refs.begin(), refs.end(),
                               [&](const CheckReference& r) { return r.type == request.type; });
  // An empty type normally finds no entry either, and that is not an error: it asks for all types.
  // Past this point the iterator is dereferenced only when a type was given, and then it is valid.
  if (!request.type.empty() && it == refs.end()) {
    std::cerr << "unknown check type \"" << request.type
              << "\": korrin-exporter --describe lists the types\n";
    return 1;
  }
  const std::vector<CheckReference> chosen =
      request.type.empty() ? refs : std::vector<CheckReference>{*it};
  if (request.format == "text") {
    std::cout << (request.type.empty() ? DescribeList(refs) : DescribeType(*it));
  } else if (request.format == "markdown") {
    std::cout << ReferenceMarkdown(chosen);
  } else if (request.format == "man") {
    std::cout << ReferenceMan(chosen);
  } else if (request.format == "schema") {
    // The schema describes the whole configuration file, so it takes all references; a requested
    // type does not narrow it, though it must still be a known one.
    std::cout << ConfigSchema(refs);
  } else {
    std::cerr << "unknown --describe.format \"" << request.format
              << "\": one of text, markdown, man, schema\n";
    return 1;
  }
  std::cout << std::flush;
  return 0;
}

}  // namespace exporter
