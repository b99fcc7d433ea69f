/*
 * Builds indented text in one string, with a depth counter that sets the indent of each new line.
 * Calls that open a level raise the depth and their closing partners lower it. They must therefore
 * come in matching pairs.
 */
#include "qv-core/json_dump.h"

#include <cmath>

#include "qv-core/json_writer.h"

namespace qv::json {

void Dumper::line() {
  out_ += '\n';
  out_.append(static_cast<size_t>(depth_) * 4, ' ');
}

void Dumper::begin_record(std::string_view name) {
  out_ += name;
  out_ += " {";
  ++depth_;
}

void Dumper::field(std::string_view name) {
  line();
  out_ += name;
  out_ += ": ";
}

void Dumper::end_field() { out_ += ','; }

void Dumper::end_record() {
  // Lowered before the line break, so the brace lines up with the line that opened the record.
  --depth_;
  line();
  out_ += '}';
}

void Dumper::begin_list(char open, bool empty) {
  out_ += open;
  if (!empty) ++depth_;
}

void Dumper::element() { line(); }

void Dumper::end_list(char close, bool empty) {
  // `empty` must be the same as in begin_list, or the depth goes out of step.
  if (!empty) {
    --depth_;
    line();
  }
  out_ += close;
}

void Dumper::begin_some() {
  out_ += "Some(";
  ++depth_;
  line();
}

void Dumper::end_some() {
  out_ += ',';
  --depth_;
  line();
  out_ += ')';
}

void Dumper::quoted(std::string_view text) { append_quoted(out_, text); }

void dump(Dumper& d, const std::string& s) { d.quoted(s); }
void dump(Dumper& d, bool b) { d.raw(b ? "true" : "false"); }
void dump(Dumper& d, float x) { d.raw(std::isfinite(x) ? float_text(x) : fmt::format("{}", x)); }
void dump(Dumper& d, double x) { d.raw(std::isfinite(x) ? float_text(x) : fmt::format("{}", x)); }

}  // namespace qv::json
