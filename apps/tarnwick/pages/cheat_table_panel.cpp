/*
 * Shows a loaded cheat table as a tree of rows and runs it against the game's memory: script rows
 * search for patterns, value rows read, write and freeze values. Switching a script on starts a
 * scan thread; adopt_table_search later moves its matches into table.symbols, from which
 * eval_address_expr works out the addresses of value rows. What must last between frames lives in
 * LoadedTable. Because the list view skips leaf rows out of view, table_panel adopts finished
 * scans itself before it draws the list.
 */
#include "tarnwick/pages/cheat_table_panel.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <imgui_internal.h>

#include "qv-core/files.h"
#include "qv-core/utf8.h"
#include "qv-platform/thread.h"
#include "tarnwick/widgets/buttons.h"
#include "tarnwick/widgets/check_box.h"
#include "tarnwick/widgets/collapsing.h"
#include "tarnwick/widgets/text_field.h"

namespace tarnwick {
namespace fs = std::filesystem;

namespace {

constexpr size_t kTableScanStack = 1 << 20;
constexpr std::string_view kNotFound = "pattern not found (the data may not be loaded yet: try again in game)";

// Changes only A to Z, whatever the locale; other bytes, such as those of UTF-8 letters, stay as
// they are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// A signed 128-bit value of decimal digits (after an optional sign) or of
// hexadecimal digits after "0x"; none when anything else is there or it
// does not fit.
std::optional<__int128> parse_integer(std::string_view t) {
  unsigned base = 10;
  bool negative = false;
  if (t.size() >= 2 && t.starts_with("0x")) {
    base = 16;
    t.remove_prefix(2);
  } else if (!t.empty() && (t.front() == '-' || t.front() == '+')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  using U = unsigned __int128;
  // The negative side reaches one further than the positive: -2^127 fits, +2^127 does not.
  const U limit = (U(1) << 127) - (negative ? 0 : 1);  // the magnitude's largest
  U magnitude = 0;
  for (const char c : t) {
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = unsigned(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = unsigned(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = unsigned(c - 'A' + 10);
    else
      return std::nullopt;
    // Tested before multiplying, so magnitude never passes limit. Were the limit 127 in base 10,
    // 12 followed by 7 would pass, since (127 - 7) / 10 = 12, and 12 followed by 8 would not,
    // since (127 - 8) / 10 = 11.
    if (magnitude > (limit - digit) / base) return std::nullopt;
    magnitude = magnitude * base + digit;
  }
  // Negated while still unsigned, because the magnitude of -2^127 does not fit a positive
  // __int128.
  return negative ? __int128(U(0) - magnitude) : __int128(magnitude);
}

// One sign taken off first: from_chars refuses "+", and a second sign is none.
template <typename F>
std::optional<F> parse_floating(std::string_view t) {
  bool negative = false;
  if (!t.empty() && (t.front() == '-' || t.front() == '+')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty() || t.front() == '-' || t.front() == '+') return std::nullopt;
  F value{};
  const auto [end, error] = std::from_chars(t.data(), t.data() + t.size(), value, std::chars_format::general);
  // The whole text must be used up: "1.5x" is refused rather than read as 1.5.
  if (error != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return negative ? -value : value;
}

// Without a precision, to_chars gives the shortest digits that read back as the same value, so
// 0.1f shows as 0.1; the fixed format keeps exponents out.
template <typename F>
std::string floating_text(F x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  char buffer[400];  // a double's longest fixed form is under 330 characters
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::fixed);
  return error == std::errc() ? std::string(buffer, end) : "??";
}

// Writes the low byte first and drops what lies above width: 0x1234 gives 34 12 00 00 at width 4,
// and 34 alone at width 1.
template <typename T>
std::vector<uint8_t> little_endian(T value, size_t width) {
  std::vector<uint8_t> bytes(width);
  for (size_t i = 0; i < width; ++i) bytes[i] = uint8_t(value >> (8 * i));
  return bytes;
}

}  // namespace

// ---------------------------------------------------------------- value texts

size_t value_width(uint8_t value_type) {
  switch (value_type) {
    case kTypeByte: return 1;
    case kType2Bytes: return 2;
    case kType4Bytes: return 4;
    case kType8Bytes: return 8;
    case kTypeFloat: return 4;
    case kTypeDouble: return 8;
    // Zero means the type has no number to read or type in here; parse_value refuses such a type.
    default: return 0;
  }
}

std::string float_value_text(float x) { return floating_text(x); }
std::string float_value_text(double x) { return floating_text(x); }

std::string value_text(uint8_t value_type, bool show_as_signed, std::span<const uint8_t> bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < bytes.size() && i < 8; ++i) v |= uint64_t(bytes[i]) << (8 * i);
  if (value_type == kTypeFloat) return float_value_text(std::bit_cast<float>(uint32_t(v)));
  if (value_type == kTypeDouble) return float_value_text(std::bit_cast<double>(v));
  if (!show_as_signed) return std::to_string(v);
  const size_t bits = 8 * bytes.size();
  // Extends the sign: the single byte FF has its top bit set, so bits 8 to 63 are filled and it
  // reads -1, where the unsigned text is 255. Eight bytes are already full width, and the first
  // test keeps the shift below 64.
  if (bits < 64 && (v >> (bits - 1)) & 1) v |= ~uint64_t(0) << bits;
  return std::to_string(int64_t(v));
}

std::optional<std::vector<uint8_t>> parse_value(uint8_t value_type, std::string_view text) {
  const std::string_view t = trim_white_space(text);
  const size_t width = value_width(value_type);
  if (width == 0) return std::nullopt;
  if (value_type == kTypeFloat) {
    const auto f = parse_floating<float>(t);
    if (!f) return std::nullopt;
    return little_endian(std::bit_cast<uint32_t>(*f), 4);
  }
  if (value_type == kTypeDouble) {
    const auto d = parse_floating<double>(t);
    if (!d) return std::nullopt;
    return little_endian(std::bit_cast<uint64_t>(*d), 8);
  }
  const auto n = parse_integer(t);
  if (!n) return std::nullopt;
  // Typing 300 into a byte entry stores 44, which is 300 - 256, and -1 stores FF in every byte.
  return little_endian(static_cast<unsigned __int128>(*n), width);  // out of range wraps
}

// ---------------------------------------------------------------- removal

fs::path removed_table_path(const fs::path& table, unsigned n) {
  // For x.CT the first name is "x.CT.removed" and the second "x (2).CT.removed". The extension is
  // taken off first so that the number lands before it.
  fs::path stem = table;
  stem.replace_extension();
  if (n > 1) stem += fmt::format(" ({})", n);
  stem += ".CT.removed";
  return stem;
}

qv::Result<fs::path> remove_table_file(const fs::path& table) {
  // The rename refuses to overwrite, so a table removed earlier under the same name survives and
  // the next number is tried. Any other error ends the loop at once, and a clash on the thousandth
  // name is returned as the error.
  for (unsigned n = 1;; ++n) {
    const fs::path to = removed_table_path(table, n);
    auto moved = qv::rename_no_replace(table, to);
    if (moved) return to;
    if (!qv::already_exists(moved.error()) || n >= 1000) return qv::fail(std::move(moved.error()));
  }
}

// ---------------------------------------------------------------- entry rows

bool is_script_entry(const CeEntry& entry) { return entry.unsupported_script || !entry.scans.empty(); }

// The entry's own id comes first, then those below it, depth first. script_entry_row uses the list
// to let go of every freeze under a script.
std::vector<std::string> entry_subtree_ids(const CeEntry& entry) {
  std::vector<std::string> ids{entry.id};
  for (const CeEntry& child : entry.children) {
    auto below = entry_subtree_ids(child);
    ids.insert(ids.end(), std::make_move_iterator(below.begin()), std::make_move_iterator(below.end()));
  }
  return ids;
}

void script_entry_row(LoadedTable& table, const CeEntry& entry, const Palette& p, const GameProcessRef& game,
                      ToastRequest& toast) {
  ui::Row row(false, 10);
  // On covers three stages: found, being searched, and waiting to be resumed. The toggle flips
  // only this local, so when no search gets started the switch is off again on the next frame.
  bool on = table.found_scripts.contains(entry.id) || table.pending_searches.contains(entry.id) ||
            table.searches_to_resume.contains(entry.id);
  const ui::Response flip = toggle_switch(p, on, entry.description);
  ui::label(entry.description, {ui::Family::Semibold, 13.5f, p.text, ui::Wrap::None});
  if (entry.unsupported_script)
    ui::label("uses script commands Tarnwick cannot run", {ui::Family::Proportional, 12.0f, p.warning, ui::Wrap::None});
  if (const auto status = table.status_texts.find(entry.id); status != table.status_texts.end())
    ui::label(status->second, {ui::Family::Proportional, 12.0f, p.text_muted, ui::Wrap::None});
  if (!flip.changed) return;
  if (on && !game) {
    toast = {"Start the game first: the pattern is searched in its memory", Tone::Warning};
  } else if (on) {
    if (auto started = start_table_search(table, entry, game); !started) toast = {started.error().text(), Tone::Error};
  } else {
    table.found_scripts.erase(entry.id);
    table.searches_to_resume.erase(entry.id);
    table.resumed_searches.erase(entry.id);
    if (auto pending = table.pending_searches.find(entry.id); pending != table.pending_searches.end())
      table.pending_searches.erase(pending);  // a scan still running finishes into a slot nobody reads
    for (const AobScan& scan : entry.scans) table.symbols.erase(ascii_lower(scan.symbol));
    if (auto status = table.status_texts.find(entry.id); status != table.status_texts.end())
      table.status_texts.erase(status);
    // Freezes in the whole subtree go as well, both those being held and those waiting to be
    // restored, since their addresses may rest on the symbols just erased.
    for (const std::string& id : entry_subtree_ids(entry)) {
      if (auto frozen = table.frozen_values.find(id); frozen != table.frozen_values.end())
        table.frozen_values.erase(frozen);
      if (auto kept = table.frozen_to_restore.find(id); kept != table.frozen_to_restore.end())
        table.frozen_to_restore.erase(kept);
    }
  }
}

qv::Result<void> start_table_search(LoadedTable& table, const CeEntry& entry, const GameProcessRef& game) {
  SearchSlot slot;
  TableScanJob job{.scans = entry.scans, .process = game, .slot = slot, .options = {}};
  // A thread that fails to start returns its error here, before the table is touched. After a
  // start, insert_or_assign replaces the slot of an earlier scan of the same entry, whose result
  // is then not taken.
  QV_TRY(qv::platform::start_thread("table scan", kTableScanStack,
                                    [job = std::move(job)]() mutable { table_scan_thread(std::move(job)); }));
  table.pending_searches.insert_or_assign(entry.id, std::move(slot));
  table.status_texts[entry.id] = "searching the game's memory…";
  return {};
}

namespace {

// Searches depth first and returns null when no id matches; with duplicate ids the first in table
// order wins. The pointer leads into entries, so it holds only while that tree is unchanged.
const CeEntry* find_entry(const std::vector<CeEntry>& entries, std::string_view id) {
  for (const CeEntry& e : entries) {
    if (e.id == id) return &e;
    if (const CeEntry* below = find_entry(e.children, id)) return below;
  }
  return nullptr;
}

// As table_entry_view evaluates: a value row's own address, or a plain
// entry's that serves its children; a child's base is its parent's address,
// else the parent's base.
bool entry_address_below(const LoadedTable& table, const std::vector<CeEntry>& entries, std::optional<uint64_t> base,
                         std::string_view id, std::optional<uint64_t>& out) {
  for (const CeEntry& entry : entries) {
    std::optional<uint64_t> own;
    const bool evaluates = entry.value_type != kNoValue ||
                           (!is_script_entry(entry) && !entry.group_header && !entry.address.empty());
    if (evaluates) own = eval_address_expr(entry.address, base.has_value(), base.value_or(0), table.symbols);
    // True means the id was found, even if its address could not be worked out; out is then empty
    // and the search still stops.
    if (entry.id == id) {
      out = own;
      return true;
    }
    if (entry_address_below(table, entry.children, own ? own : base, id, out)) return true;
  }
  return false;
}

}  // namespace

// Empty both for an unknown id and for an address that cannot be evaluated with the symbols found
// so far.
std::optional<uint64_t> table_entry_address(const LoadedTable& table, std::string_view id) {
  std::optional<uint64_t> out;
  entry_address_below(table, table.entries, std::nullopt, id, out);
  return out;
}

bool adopt_table_search(LoadedTable& table, std::string_view id) {
  const auto pending = table.pending_searches.find(id);
  if (pending == table.pending_searches.end()) return false;
  auto result = pending->second.take();
  if (!result) return false;
  // An owned copy, so that a caller may pass a view of the very key that is erased next.
  const std::string key(id);
  table.pending_searches.erase(pending);
  table.resumed_searches.erase(key);
  // One missing match fails the whole search, and so does an empty result. No symbol is stored
  // then, and with the pending entry gone the switch shows off.
  const bool all_found =
      !result->empty() && std::all_of(result->begin(), result->end(), [](const SymbolMatch& m) { return m.address; });
  if (!all_found) {
    table.status_texts[key] = std::string(kNotFound);
    return true;
  }
  // The symbols go in before the freezes are restored, because table_entry_address evaluates with
  // them.
  for (const SymbolMatch& m : *result) table.symbols.insert_or_assign(m.symbol, *m.address);
  table.found_scripts.insert(key);
  table.status_texts[key] = "found";
  // A kept freeze returns to frozen_values with its newly worked out address. One whose address is
  // still unknown, perhaps because it needs another script's symbol, stays for a later search.
  // erase gives the next iterator, so only the other branch advances.
  for (auto it = table.frozen_to_restore.begin(); it != table.frozen_to_restore.end();) {
    if (const auto address = table_entry_address(table, it->first)) {
      table.frozen_values[it->first] = {*address, std::move(it->second)};
      it = table.frozen_to_restore.erase(it);
    } else {
      ++it;
    }
  }
  return true;
}

void resume_table_searches(LoadedTable& table, const GameProcessRef& game) {
  // Without a game the waiting searches stay in searches_to_resume; with one, each gets a single
  // attempt.
  if (game)
    for (auto it = table.searches_to_resume.begin(); it != table.searches_to_resume.end();) {
      const CeEntry* entry = find_entry(table.entries, *it);
      if (entry && start_table_search(table, *entry, game)) table.resumed_searches.insert(*it);
      it = table.searches_to_resume.erase(it);  // a scan that cannot start is not retried every frame
    }
  for (auto it = table.resumed_searches.begin(); it != table.resumed_searches.end();) {
    // The iterator moves on and the id is copied before the call, because adopt_table_search may
    // erase this very element from resumed_searches.
    const std::string id = *it++;
    adopt_table_search(table, id);
  }
}

namespace {

// Once under_script is set it holds for the whole subtree. A script entry itself counts as below a
// script only when it is nested in another one.
void gather_entry_facts(const std::vector<CeEntry>& entries, bool under_script, LoadedTable::EntryFacts& facts) {
  for (const CeEntry& e : entries) {
    if (under_script) facts.below_script.insert(e.id);
    const bool script = is_script_entry(e);
    facts.any_script = facts.any_script || script;
    gather_entry_facts(e.children, under_script || script, facts);
  }
}

}  // namespace

std::string_view no_address_text(const LoadedTable& table, std::string_view id) {
  // Gathered on first need and then kept, so rows without an address do not walk the whole tree on
  // every frame.
  if (!table.entry_facts) {
    auto facts = std::make_shared<LoadedTable::EntryFacts>();
    gather_entry_facts(table.entries, false, *facts);
    table.entry_facts = std::move(facts);
  }
  // The closest advice comes first: a script above the entry, then any script in the table, and
  // only then the statement that nothing here finds the address.
  if (table.entry_facts->below_script.contains(id)) return "switch on the entry above";
  if (table.entry_facts->any_script) return "switch on the script entry that finds its address";
  return "no address: nothing in this table finds it";
}

void value_entry_row(LoadedTable& table, const CeEntry& entry, bool has_base, std::optional<uint64_t> address,
                     const Palette& p, const GameProcessRef& game, ToastRequest& toast) {
  ui::Row row(false, 10);
  if (has_base) ui::space(24);
  ui::label(entry.description, {ui::Family::Proportional, 13.0f, p.text_secondary, ui::Wrap::None});
  const ui::LabelStyle note{ui::Family::Proportional, 12.0f, p.text_muted, ui::Wrap::None};
  if (!address) {
    ui::label(no_address_text(table, entry.id), note);
    return;
  }
  if (!game) {
    ui::label("game not running", note);
    return;
  }
  std::vector<uint8_t> buffer(value_width(entry.value_type), 0);
  const bool read = read_process_memory(*game, *address, buffer.data(), buffer.size());
  const ui::Response shown =
      ui::label(read ? value_text(entry.value_type, entry.show_as_signed, buffer) : "??",
                {ui::Family::Monospace, 13.0f, p.text, ui::Wrap::None});
  ui::tooltip(shown, fmt::format("{:#x}", *address));

  // The half-typed text is kept per entry between frames, and cleared once Enter has been handled,
  // after any toast has quoted it.
  std::string& typed = table.edit_texts[entry.id];
  const ui::TextFieldResponse field = ui::text_field(p, typed, {.name = entry.description, .hint = "new value", .width = 90});
  if (field.left && field.entered) {
    if (auto bytes = parse_value(entry.value_type, typed)) {
      ProcessGameMemory memory(*game, true);  // table values never write outside the guest window
      if (!memory.write(*address, bytes->data(), bytes->size()))
        toast = {"Could not write to the game's memory", Tone::Error};
      // A frozen entry takes the new bytes too, or the old value would be written back. This comes
      // after memory.write because the move empties bytes.
      if (auto frozen = table.frozen_values.find(entry.id); frozen != table.frozen_values.end())
        frozen->second.bytes = std::move(*bytes);
    } else {
      toast = {fmt::format("{} is not a valid value", typed), Tone::Error};
    }
    typed.clear();
  }

  // A value is held only as this frame read it: after a failed read the box
  // is offered only to let go of a value already held.
  const auto held = table.frozen_values.find(entry.id);
  bool frozen = held != table.frozen_values.end();
  if (!read && !frozen) return;
  // The return above leaves two cases: switching on with bytes read in this frame, or switching
  // off with held pointing at a real entry. Each branch below relies on that.
  if (ui::check_box(p, frozen, "Freeze", fmt::format("Freeze {}", entry.description)).changed) {
    if (frozen)
      table.frozen_values[entry.id] = {*address, buffer};
    else
      table.frozen_values.erase(held);
  }
}

// ---------------------------------------------------------------- the panel

namespace {

// Declared ahead because this and table_entry_view call each other down the tree.
void entry_list_view(const Palette& p, LoadedTable& table, const std::vector<CeEntry>& entries,
                     std::optional<uint64_t> base, const GameProcessRef& game, ToastRequest& toast);

}  // namespace

void table_entry_view(const Palette& p, LoadedTable& table, const CeEntry& entry, std::optional<uint64_t> base,
                      const GameProcessRef& game, ToastRequest& toast) {
  // The entry's id scopes the widget ids, so rows with equal descriptions do not share state in
  // ImGui.
  ImGui::PushID(entry.id.c_str());
  const bool script = is_script_entry(entry);
  if (script) script_entry_row(table, entry, p, game, toast);

  // Worked out only after script_entry_row, which may just have erased symbols the address needs.
  std::optional<uint64_t> own;
  const auto evaluate = [&] { return eval_address_expr(entry.address, base.has_value(), base.value_or(0), table.symbols); };
  if (entry.value_type != kNoValue) {
    own = evaluate();
    value_entry_row(table, entry, base.has_value(), own, p, game, toast);
  } else if (!script && !entry.group_header && !entry.address.empty()) {
    own = evaluate();  // serves the children
  }

  if (!entry.children.empty()) {
    const std::optional<uint64_t> child_base = own ? own : base;
    const auto children = [&] { entry_list_view(p, table, entry.children, child_base, game, toast); };
    // The section's identity joins the table's title and the entry's id, so equal ids in two
    // tables with different titles open and close separately. A script's values are open by
    // default once its search has succeeded.
    if (script || entry.group_header) {
      ui::collapsing_section(p, script ? std::string_view("Values") : std::string_view(entry.description),
                             {.identity = ui::pair_identity(table.title, entry.id),
                              .default_open = script && table.found_scripts.contains(entry.id),
                              .header = {ui::Family::Proportional, 13.0f, p.text}},
                             children);
    } else {
      ImGui::Indent();
      children();
      ImGui::Unindent();
    }
  }
  ImGui::PopID();
}

namespace {

// The space of rows left undrawn, as an item so the window's scroll range holds it.
void keep_rows_space(float height) {
  // ImGui adds ItemSpacing.y after the item, so it is taken off here: three skipped rows of 28
  // with a spacing of 4 give an item 80 high that moves the cursor by 84.
  ImGui::Dummy(ImVec2(1, std::max(height - ImGui::GetStyle().ItemSpacing.y, 0.0f)));
}

// Tables run to tens of thousands of rows: a leaf row out of view is skipped
// by its last pitch (a guess from its neighbours until it was drawn once).
// Entries with children always draw their header, and their open lists clip
// the same way, so the work of a frame follows what is on screen.
void entry_list_view(const Palette& p, LoadedTable& table, const std::vector<CeEntry>& entries,
                     std::optional<uint64_t> base, const GameProcessRef& game, ToastRequest& toast) {
  if (entries.empty()) return;
  // Pitches are kept per list under the address of its first entry, so the entries must stay in
  // place while the table is loaded. Drawing children adds keys to row_pitches while this
  // reference is in use, so the map must keep references valid.
  std::vector<float>& pitches = table.row_pitches[entries.data()];
  if (pitches.size() != entries.size()) pitches.assign(entries.size(), 0.0f);
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  const ImDrawList* dl = ImGui::GetWindowDrawList();
  // A row past each edge is drawn too, so Tab and Shift+Tab find the next
  // field and bring it into view.
  const float margin = 2 * ImGui::GetFrameHeightWithSpacing();
  const float view_top = dl->GetClipRectMin().y - margin;
  const float view_bottom = dl->GetClipRectMax().y + margin;
  float guess = ImGui::GetFrameHeightWithSpacing();
  float skipped = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const CeEntry& entry = entries[i];
    const bool leaf = entry.children.empty();
    // Zero means the row has not been measured; guess then keeps the value from the rows before
    // it.
    if (pitches[i] > 0) guess = pitches[i];
    // held_row is the leaf with the active or navigated widget. It is drawn even out of view,
    // because ImGui drops the active state of a widget that is not submitted.
    if (leaf && &entry != table.held_row) {
      // Skipped rows have not moved the cursor yet, so their summed height is added to find where
      // this row would start.
      const float top = ImGui::GetCursorScreenPos().y + skipped;
      if (top + guess < view_top || top > view_bottom) {
        skipped += guess;
        continue;
      }
    }
    // A whole run of skipped rows becomes one item, placed just before the next drawn row so that
    // it lands at its true position.
    if (skipped > 0) keep_rows_space(skipped);
    skipped = 0;
    const float top = ImGui::GetCursorScreenPos().y;
    const ImGuiID alive_before = g.ActiveIdIsAlive;
    const bool nav_before = g.NavIdIsAlive;
    table_entry_view(p, table, entry, base, game, toast);
    // Entries with children keep a pitch of zero, so the height of an open list never becomes the
    // guess for a leaf.
    if (!leaf) continue;
    pitches[i] = guess = ImGui::GetCursorScreenPos().y - top;
    // The row holds the focus if the active or navigated id came alive while it was being drawn,
    // which the values saved before the call show.
    const bool holds = (g.ActiveId != 0 && g.ActiveIdIsAlive == g.ActiveId && alive_before != g.ActiveId) ||
                       (!nav_before && g.NavIdIsAlive);
    if (holds)
      table.held_row = &entry;
    else if (table.held_row == &entry)
      table.held_row = nullptr;
  }
  if (skipped > 0) keep_rows_space(skipped);
}

}  // namespace

void table_panel(LoadedTable& table, const Palette& p, const GameProcessRef& game, ToastRequest& toast,
                 bool& cheats_loaded) {
  // Scans finish into the table whether or not their rows are in view.
  if (!table.pending_searches.empty()) {
    // The ids are copied first, because adopt_table_search erases from pending_searches and would
    // upset a loop over it.
    std::vector<std::string> ids;
    for (const auto& [id, slot] : table.pending_searches) ids.push_back(id);
    for (const std::string& id : ids) adopt_table_search(table, id);
  }
  entry_list_view(p, table, table.entries, std::nullopt, game, toast);
  if (action_button(p, "Remove table", true, false).clicked) {
    // A failed move leaves the table listed after the reload; a done one says
    // where the file went, since it is no longer shown anywhere.
    if (auto moved = remove_table_file(table.path))
      toast = {fmt::format("Removed {}: the file is now {}. Rename it back to .CT to load it again.",
                           qv::utf8_lossy(table.path.filename().string()),
                           qv::utf8_lossy(moved->filename().string())),
               Tone::Info};
    cheats_loaded = false;
  }
}

}  // namespace tarnwick
