// The first-run guide.
//
// Index: facts and steps | texts | rows | bodies | footer | acting

#include "tarnwick/shell/onboarding.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "qv-core/utf8.h"
#include "qv-platform/thread.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/gui/window.h"
#include "tarnwick/app/checklist.h"
#include "tarnwick/shell/overlays.h"
#include "tarnwick/shell/page_frame.h"
#include "tarnwick/app/services.h"
#include "tarnwick/pages/build_button.h"
#include "tarnwick/toolchain/deps.h"
#include "tarnwick/toolchain/install_tools.h"
#include "tarnwick/widgets/buttons.h"
#include "tarnwick/widgets/cards.h"
#include "tarnwick/widgets/modal.h"
#include "tarnwick/widgets/spinner.h"
#include "tarnwick/app/sections.h"
#include "tarnwick/widgets/text_field.h"

namespace tarnwick {

namespace {

using Family = gui::Family;

// What a click or Enter in the guide asks for. The bodies and the footer only record one of these;
// act_on carries it out after the modal has been drawn.
enum class GuideKind : uint8_t { GoToStep, ChooseFolder, AdvancedSetup, InstallTools, CheckAgain, StartBuild, FinishAndPlay, Finish, Skip };
struct GuideAction {
  GuideKind kind;
  // Read for GoToStep only; the other kinds leave it at 0.
  uint8_t step = 0;
};

// Indexed by the displayed step, which displayed_guide_step keeps within 0 to 4. A new step needs
// a title here, a case in both footer switches and in the body switch, and a new clamp.
constexpr std::string_view kStepTitles[] = {"Welcome to Tarnwick", "Choose your game files", "Install the build tools",
                                            "Build the native game", "You are ready to play"};

// Handing out a reference to the function's static lets set_guide_folder_picker replace the very
// object act_on later calls.
FolderPicker& picker() {
  static FolderPicker p = system_choose_folder;
  return p;
}

// A kind can have older finished slots beside a running one, so the search goes on until it meets
// an unfinished slot. With no slot of the kind the answer is false.
bool unfinished(const LauncherApp& app, TaskKind kind) {
  for (const TaskSlot& s : app.tasks) {
    if (s.kind != kind) continue;
    // The finished flag is shared with the task, so it is read under that slot's own mutex, which
    // is released before the next slot is looked at.
    std::lock_guard lock(s.state->mutex);
    if (!s.state->state.finished) return true;
  }
  return false;
}

// The start-up fetch downloads tools unasked while its log is being written.
bool fetch_has_run() {
  const auto engine = locate_engine();
  if (!engine) return false;
  std::error_code ec;
  // The error_code overload reports a missing or unreadable log through ec instead of throwing.
  // That case counts as not run, and so does an empty log.
  const auto size = std::filesystem::file_size(engine_path(*engine, "tools\\fetch.log"), ec);
  return !ec && size > 0;
}

// ---------------------------------------------------------------- rows

void row_detail(const Palette& p, std::string_view label, float label_size, std::string_view detail, float detail_size,
                Color detail_color) {
  // The column stacks the two labels as one item, so they sit beside the status dot in the
  // caller's open row.
  ui::Column col;
  ui::label(label, {Family::Semibold, label_size, p.text});
  ui::label(detail, {Family::Proportional, detail_size, detail_color});
}

// Shows what it is given and does not look at the disk: nullopt gives a plain dot and "not found"
// in the warning colour, while a path is shortened from the front so that its end stays readable.
void guide_file_row(const Palette& p, std::string_view label, const std::optional<std::filesystem::path>& path) {
  {
    // The inner braces end the row before ui::space runs, so the gap falls below the row and not
    // inside it. The other row helpers with a trailing gap do the same.
    ui::Row row;
    status_dot(p, path ? Tone::Success : Tone::Plain);
    row_detail(p, label, 12.5f, path ? ellipsize_front(path->string()) : std::string("not found"), 10.8f,
               path ? p.text_muted : p.warning);
  }
  ui::space(5);
}

void guide_preview_row(const Palette& p, std::string_view number, std::string_view title, std::string_view text) {
  {
    ui::Row row;
    // Reserves a 25 by 25 cell in the row and then paints into it by hand. The radius of 11 fits
    // the half width of 12.5 and leaves room for the one-pixel outline.
    ui::Response badge = ui::allocate(ImVec2(25, 25), ui::Sense::Hover);
    ImDrawList* dl = ui::painter();
    const ImVec2 c = badge.rect.GetCenter();
    ui::fill_circle(dl, c, 11, with_alpha(p.accent, 30));
    ui::stroke_circle(dl, c, 11, 1, with_alpha(p.accent, 110));
    ui::paint_text(dl, c, Family::Semibold, 10, p.accent_light, number, ui::Align::Center);
    ui::Column col;
    ui::label(title, {Family::Semibold, 13, p.text});
    ui::label(text, {Family::Proportional, 11.5f, p.text_secondary});
  }
  ui::space(9);
}

// Unlike guide_file_row, a row that is not ok gets a warning dot as well as warning text, because
// these rows stand for requirements.
void guide_ready_row(const Palette& p, std::string_view label, bool ok, std::string_view detail) {
  {
    ui::Row row;
    status_dot(p, ok ? Tone::Success : Tone::Warning);
    row_detail(p, label, 12.5f, detail, 11, ok ? p.text_muted : p.warning);
  }
  ui::space(7);
}

void spinner_row(const Palette& p, std::string_view text) {
  ui::Row row;
  spinner(14, p.accent);
  ui::label(text, {Family::Proportional, 12, p.text_secondary});
}

struct EngineProgress {
  std::vector<TaskStep> steps;
};
// Copies the steps of the first unfinished engine task while its mutex is held, so body_step3 can
// draw them without blocking the build. Gives nullopt when the task has ended since guide_facts
// looked.
std::optional<EngineProgress> running_engine(const LauncherApp& app) {
  for (const TaskSlot& s : app.tasks) {
    if (s.kind != TaskKind::Engine) continue;
    std::lock_guard lock(s.state->mutex);
    if (!s.state->state.finished) return EngineProgress{s.state->state.steps};
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- bodies

void body_step0(const Palette& p) {
  ui::label("A native PC copy, built from your own copy of the game.", {Family::Display, 18, p.text});
  ui::space(5);
  // The promise that nothing is downloaded unasked is shown only while fetch_has_run is false,
  // since a start-up fetch would contradict it.
  ui::label(fetch_has_run()
                ? "Your game dump is read where it is; saves, mods and settings stay in the launcher's own folder."
                : "Nothing is downloaded or run without asking. Your game dump is read where it is; saves, mods and "
                  "settings stay in the launcher's own folder.",
            {Family::Proportional, 12, p.text_secondary});
  ui::space(14);
  guide_preview_row(p, "1", "Point at your game files",
                    "Choose the folder that holds exefs and romfs. The guide checks what it can read before it lets you continue.");
  guide_preview_row(p, "2", "Install the tools once",
                    kInstallsBuildTools
                        ? "The guide asks Windows to install only what this PC is missing. A release with the bundled "
                          "shader translator needs no .NET SDK."
                        : "The guide shows only what this system is missing; you install it with your package "
                          "manager. The game itself is built on Windows.");
  guide_preview_row(p, "3", "Build once, then play",
                    "The first build is the slow one. Later builds only redo what changed, and this guide remembers where you stopped.");
}

// Draws the step from the last game report and the frame's facts. It changes nothing itself: the
// buttons write to act.
void body_step1(const LauncherApp& app, const Palette& p, const GuideFacts& f, std::optional<GuideAction>& act) {
  const GameDataReport& r = app.game_report;
  ui::label("Tarnwick reads these files once; it never changes or moves them.", {Family::Proportional, 12, p.text_secondary});
  ui::space(9);
  // The path is joined from the exefs folder, so the row means that the report has such a folder;
  // the file itself is not tested here.
  std::optional<std::filesystem::path> main;
  if (r.exefs) main = *r.exefs / "main";
  guide_file_row(p, "Game code (exefs/main)", f.found || r.exefs ? main : std::nullopt);
  // An extracted romfs takes precedence; the package read in place is shown only when there is
  // none. guide_facts accepts the same two sources for found.
  guide_file_row(p, "Game data (romfs or NSP)", r.romfs ? r.romfs : r.package_in_place());
  guide_file_row(p, "Title metadata (optional)", r.control_nacp);
  ui::space(9);
  // The order matters. A running check hides the previous result, a found game beats the error
  // card, and the error needs a stored folder that is more than whitespace. Without one the player
  // has not chosen yet and sees a hint instead.
  if (f.checking) spinner_row(p, "Checking the folder\u2026");
  else if (f.found && r.title && !r.title->name.empty())
    status_row(p, Tone::Success, "Game found", fmt::format("{} \u00b7 v{}", r.title->name, r.title->display_version));
  else if (f.found)
    status_row(p, Tone::Success, "Game files found",
               "The title name was not in the metadata, but the executable and data are readable.");
  else if (!qv::trim_whitespace(app.config.paths.game_root).empty())
    error_card(p, "That folder does not contain a readable exefs/main and romfs (or NSP). Choose the folder that holds "
                  "both, or open Game Setup to pick each file.");
  else
    hint_card(p, "No game folder chosen yet",
              "An extracted game folder usually has an exefs folder and a romfs folder side by side. A folder holding an NSP works too.");
  ui::space(10);
  {
    ui::Row row(true);
    // Disabled during a check, so that a second Detect task is not started from here on top of the
    // first. Advanced setup stays available.
    if (action_button(p, "Choose game folder\u2026", !f.checking, true).clicked) act = GuideAction{GuideKind::ChooseFolder};
    if (action_button(p, "Advanced setup", true, false).clicked) act = GuideAction{GuideKind::AdvancedSetup};
  }
  ui::space(3);
  ui::label("Advanced setup can point at each file separately and decode a packed package.",
            {Family::Proportional, 10.5f, p.text_muted});
}

// Has three states: no finished dependency check, problems to list, or ready. The wording also
// depends on whether this system can build the engine, as a system that refuses needs a smaller
// set of tools.
void body_step2(const LauncherApp& app, const Palette& p, const GuideFacts& f, std::optional<GuideAction>& act) {
  const bool builds_here = !engine_build_refusal();
  ui::label(builds_here
                ? "Only the tools that block this build are shown. The release's bundled translator removes the .NET "
                  "SDK requirement on a normal install."
                : "The game is built on Windows; this system can check, decode, lift and verify the game and run the "
                  "boot test. Only the tools those need are shown.",
            {Family::Proportional, 12, p.text_secondary});
  ui::space(9);
  // Supplies the names for the rows, while the count and the choice of branch come from the facts
  // gathered at the start of the frame.
  const auto snapshot = dependency_snapshot();
  if (!snapshot) {
    spinner_row(p, builds_here ? "Checking Visual Studio, LLVM, CMake and the other build tools\u2026"
                                   : "Checking the tools this system uses\u2026");
  } else if (f.problems > 0) {
    error_card(p, problems_card_text(f.problems));
    ui::space(6);
    const auto problems = needed_problems(*snapshot);
    // At most eight rows are drawn to bound the height of the modal. With 11 problems the card
    // above still says 11 and the first eight are listed.
    for (size_t i = 0; i < problems.size() && i < 8; ++i) {
      ui::Row row;
      status_dot(p, Tone::Warning);
      row_detail(p, problems[i]->row().name, 12.5f, ellipsize_front(dependency_status_detail(*problems[i], app.carried_tools)),
                 11, p.text_muted);
    }
  } else {
    if (builds_here) status_row(p, Tone::Success, "Build tools ready", "Every dependency this configuration needs is installed.");
    else status_row(p, Tone::Success, "Tools ready", fmt::format("{}.", kReadyHereText));
  }
  ui::space(9);
  {
    ui::Row row(true);
    // Two conditions: the platform has an installer path, and winget was found. They are kept
    // apart below because each failure has its own explanation.
    const bool installs = installs_build_tools() && app.winget;
    const ui::Response install = action_button(p, "Install missing tools", f.problems > 0 && installs, true);
    if (install.clicked && installs) act = GuideAction{GuideKind::InstallTools};
    if (action_button(p, "Check again", true, false).clicked) act = GuideAction{GuideKind::CheckAgain};
    if (f.problems > 0 && !installs_build_tools()) {
      // Collects the names for the explanation. The list stays empty without a snapshot, and the
      // same text goes into the tooltip of the disabled button and the label next to it.
      std::vector<std::string> names;
      if (snapshot)
        for (const DependencyCheck* c : needed_problems(*snapshot)) names.emplace_back(c->row().name);
      const std::string why = no_installer_text(names);
      ui::tooltip(install, why);
      ui::label(why, {Family::Proportional, 10.5f, p.warning});
    } else if (f.problems > 0 && !app.winget) {
      ui::label("winget is not available; Requirements lists the manual links.", {Family::Proportional, 10.5f, p.warning});
    }
  }
  if (f.problems > 0) {
    ui::space(3);
    ui::label("A tool that was installed while the game is open may only appear after reopening the launcher. The "
              "check itself is live.",
              {Family::Proportional, 10.5f, p.text_muted});
  }
}

// While an engine task runs this is a progress view that returns early, so the build button is not
// drawn. Otherwise it shows the first reason that blocks a build, or a short description, and then
// the button.
void body_step3(const LauncherApp& app, const Palette& p, const GuideFacts& f, std::optional<GuideAction>& act) {
  if (f.building) {
    const auto engine = running_engine(app);
    // An empty list stands for a task that has published no steps yet or has just ended; the code
    // below then shows "Preparing the build".
    const std::vector<TaskStep> steps = engine ? engine->steps : std::vector<TaskStep>{};
    std::optional<float> fraction;
    // Leaves fraction empty when there are no steps, which also avoids dividing by zero. With 8
    // steps, 3 done, 1 skipped and 1 active, it is 4 / 8 = 0.5.
    if (!steps.empty())
      fraction = float(std::count_if(steps.begin(), steps.end(), [](const TaskStep& s) {
                   // Skipped and failed steps count as ended too, because the bar measures how
                   // much of the list has been passed and not how much succeeded.
                   return s.state == StepState::Done || s.state == StepState::Skipped || s.state == StepState::Failed;
                 })) /
                 float(steps.size());
    progress_bar(p.control, p.accent, fraction);
    ui::space(5);
    const auto active = std::find_if(steps.begin(), steps.end(), [](const TaskStep& s) { return s.state == StepState::Active; });
    if (active != steps.end()) {
      ui::label(active->label, {Family::Semibold, 13, p.text});
      ui::label(active->detail, {Family::Proportional, 11.5f, p.text_secondary});
    } else {
      ui::label("Preparing the build\u2026", {Family::Proportional, 12, p.text_secondary});
    }
    ui::space(8);
    ui::label("You can close this guide; the build continues in the activity hub at the bottom of the window. "
              "Reopening Setup guide from Overview returns here.",
              {Family::Proportional, 10.8f, p.text_muted});
    return;
  }
  // The reasons go from the least to the most fixable in this guide: a system that cannot build
  // comes before missing tools, and those before missing files. Only the first is shown.
  const auto refusal = engine_build_refusal();
  if (refusal) {
    // What this system does with the dump instead of building it.
    hint_card(p, *refusal,
              "Here the Recompilation page runs the pipeline on the decoded main module, and the boot test runs its "
              "startup (start the launcher with --boot-test). Build and play the game on Windows.");
  } else if (f.snapshot && f.problems > 0) {
    error_card(p, "The build is blocked by missing tools. Go back one step to install them.");
  } else if (!app.game_report.exefs) {
    error_card(p, "The game files are not chosen yet. Go back one step to point at them.");
  } else {
    ui::label("This compiles a native executable from your dump. It is the one long step; later builds are incremental.",
              {Family::Proportional, 12, p.text_secondary});
    ui::space(8);
    ui::Row row(true);
    tone_badge(p, "one-time", Tone::Info);
    tone_badge(p, "saves are untouched", Tone::Plain);
    tone_badge(p, "can run in background", Tone::Plain);
  }
  ui::space(10);
  // Repeats the blocking tests and also needs a finished dependency check. Until there is one, the
  // description is shown but the button is disabled, as a problem count of 0 means nothing yet.
  const bool can_build = !refusal && app.game_report.exefs && f.snapshot && f.problems == 0;
  // The footer has no primary button on this step, so Enter belongs to this one. The can_build
  // test in front keeps Enter from starting a build that the disabled button would refuse.
  if (build_game_button(p, "Build the game", can_build, true) || (can_build && ui::default_action_key()))
    act = GuideAction{GuideKind::StartBuild};
}

// displayed_guide_step shows this step only for a built game whose files are found and that has no
// known tool problem. The tools row can still say "Still checking", because an unfinished check
// does not hold the step back.
void body_step4(const Palette& p, const GuideFacts& f) {
  ui::label("The setup path is complete. The launcher will open here next time, with Play ready.", {Family::Display, 18, p.text});
  ui::space(12);
  guide_ready_row(p, "Game data", f.found, f.found ? "Executable and data are readable" : "Needs game files");
  const bool tools = f.snapshot && f.problems == 0;
  guide_ready_row(p, "Build tools", tools,
                  !f.snapshot ? "Still checking" : f.problems > 0 ? "Missing at least one required tool" : "Every required tool is installed");
  guide_ready_row(p, "Native build", f.built, f.built ? "Built and ready to launch" : "Not built yet");
  ui::space(12);
  if (f.built) status_row(p, Tone::Success, "Readiness", "Everything required is present.");
  else status_row(p, Tone::Warning, "Readiness", "One of the checks above still needs work.");
  ui::space(7);
  ui::label("Saves, mods, controls and graphics can be changed later from the sidebar. They are not part of this setup path.",
            {Family::Proportional, 11, p.text_muted});
}

// ---------------------------------------------------------------- footer

void footer(const Palette& p, uint8_t step, const GuideFacts& f, std::optional<GuideAction>& act) {
  // Back is left out on the first step and during a build. The cast is needed because step - 1 is
  // an int, which braces would not narrow to uint8_t; step 3 gives 2.
  if (step != 0 && !(step == 3 && f.building))
    if (action_button(p, "Back", true, false).clicked) act = GuideAction{GuideKind::GoToStep, uint8_t(step - 1)};
  // The right side ends at the row's right edge; its items are laid out here left to right.
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  // Predicts the width of a button before it is drawn. A label measuring 70.2 becomes 71 + 28 =
  // 99, or 137 as a primary button. The constants have to follow the layout of action_button.
  auto button_w = [](std::string_view label, bool primary) {
    return std::ceil(ui::text_size(Family::Semibold, 13, label).x) + 28 + (primary ? 38 : 0);
  };
  auto text_w = [](std::string_view text) { return std::ceil(ui::text_size(Family::Proportional, 10.5f, text).x); };
  float width = 0;
  // Adds up the same items, labels and conditions as the second switch below. Change both
  // together, or the right side no longer ends at the row's edge.
  switch (step) {
    case 0: width = button_w("Get started", true) + gap + button_w("Skip for now", false); break;
    case 1:
      width = button_w(f.checking ? "Checking\u2026" : "Continue", true) +
              (f.found ? 0 : gap + text_w("Choose a readable game folder to continue."));
      break;
    case 2: width = button_w("Continue", true); break;
    case 3: width = text_w("The build continues if this guide is closed."); break;
    default: width = button_w("Finish setup", true) + (f.built ? gap + button_w("Play now", false) : 0); break;
  }
  // Has to come before the first right-hand item, since the row places items as they are drawn.
  // Without an open row the items simply follow the Back button.
  if (ui::Row* row = ui::current_row()) row->align_right(width);
  // Enter takes the step's primary button while it is enabled.
  const bool enter = ui::default_action_key();
  // Calls action_button first, so the button is drawn whether or not Enter is down. Enter counts
  // only for an enabled button.
  auto primary = [&](std::string_view label, bool enabled) {
    return action_button(p, label, enabled, true).clicked || (enabled && enter);
  };
  switch (step) {
    case 0:
      if (primary("Get started", true)) act = GuideAction{GuideKind::GoToStep, 1};
      // Written after the primary button, so when both fire in one frame Skip replaces the step
      // change in act.
      if (action_button(p, "Skip for now", true, false).clicked) act = GuideAction{GuideKind::Skip};
      break;
    case 1:
      if (!f.found) ui::label("Choose a readable game folder to continue.", {Family::Proportional, 10.5f, p.text_muted, ui::Wrap::None});
      if (primary(f.checking ? "Checking\u2026" : "Continue", f.found)) act = GuideAction{GuideKind::GoToStep, 2};
      break;
    case 2:
      // Both halves are needed: problems is also 0 before the first dependency check has finished.
      if (primary("Continue", f.snapshot && f.problems == 0)) act = GuideAction{GuideKind::GoToStep, 3};
      break;
    case 3:
      ui::label("The build continues if this guide is closed.", {Family::Proportional, 10.5f, p.text_muted, ui::Wrap::None});
      break;
    default:
      if (f.built && action_button(p, "Play now", true, false).clicked) act = GuideAction{GuideKind::FinishAndPlay};
      // Comes after Play now, so if Enter and a click on Play now meet in one frame, act ends up
      // as Finish.
      if (primary("Finish setup", f.built)) act = GuideAction{GuideKind::Finish};
      break;
  }
}

// ---------------------------------------------------------------- acting

void act_on(LauncherApp& app, const GuideAction& a, uint8_t shown) {
  Onboarding& o = app.config.onboarding;
  switch (a.kind) {
    case GuideKind::GoToStep:
      // Stores a wish, not a guarantee: on the next frame displayed_guide_step can still move the
      // guide to another step if the facts call for it.
      o.step = a.step;
      o.dismissed = false;
      break;
    case GuideKind::ChooseFolder: {
      const auto chosen = picker()("Choose the folder holding exefs and romfs");
      if (!chosen) break;
      // A name the settings cannot hold as text would point at another folder on the next start.
      const std::string text = chosen->string();
      // The text must be valid UTF-8 and must turn back into the same path. Both tests run before
      // the settings are touched, so a refused folder leaves the earlier choice in place.
      if (!qv::utf8_valid(text) || std::filesystem::path(text) != *chosen) {
        show_toast(app, fmt::format("The folder {} cannot be stored in the settings; choose another one", qv::utf8_lossy(text)),
                   Tone::Error);
        break;
      }
      // Resets all stored paths first, so that a file picked separately for an earlier dump is not
      // mixed with the new folder. Detect starts only after the new root is in place.
      app.config.paths = Paths{};
      app.config.paths.game_root = text;
      o.step = 1;
      start_app_task(app, TaskKind::Detect);
      show_toast_str(app, "Checking the chosen game folder", Tone::Info);
      break;
    }
    case GuideKind::AdvancedSetup:
      // Dismissing hides the modal so that the Game Setup page can be used; the stored step brings
      // the guide back to the file choice when it is resumed.
      o.dismissed = true;
      o.step = 1;
      app.page = Page::GameSetup;
      break;
    case GuideKind::InstallTools:
      if (auto started = install_missing_tools(); !started)
        show_toast(app, started.error().text(), Tone::Error);
      else
        show_toast_str(app, "Installing build tools in a new window. Accept the Windows prompt, then press Check again.",
                       Tone::Success);
      break;
    case GuideKind::CheckAgain:
      // The check runs on a worker thread to keep the window responsive. onboarding_recheck_thread
      // wakes the window at its end, and the next frame gathers the facts again.
      if (auto started = qv::platform::start_thread("tw-guide-check", qv::platform::kWorkerStackSize, onboarding_recheck_thread);
          !started)
        show_toast(app, started.error().text(), Tone::Error);
      show_toast_str(app, "Checking the build tools again", Tone::Plain);
      break;
    // Sets no step: once the task has an unfinished slot, guide_facts reports building and step 3
    // turns into the progress view.
    case GuideKind::StartBuild: start_app_task(app, TaskKind::Engine); break;
    case GuideKind::Finish:
    case GuideKind::FinishAndPlay:
      // With completed set, guide_visible returns false from the next frame on. The two kinds
      // differ only in what follows: a toast or starting the game.
      o.completed = true;
      o.dismissed = false;
      o.step = 4;
      if (a.kind == GuideKind::Finish) show_toast_str(app, "Guided setup complete \u2014 Play is ready", Tone::Success);
      else play_game(app);
      break;
    case GuideKind::Skip:
      o.dismissed = true;
      // Stores the step that was on screen, so that resuming starts where the player left off.
      o.step = shown;
      show_toast_str(app, "Guided setup is ready to resume from Overview", Tone::Plain);
      break;
  }
}

}  // namespace

// ---------------------------------------------------------------- facts and steps

GuideFacts guide_facts(const LauncherApp& app) {
  // Gathered once per frame and passed to the step choice, the body and the footer, so that they
  // agree even when a task ends during drawing.
  GuideFacts f;
  const GameDataReport& r = app.game_report;
  // The executable is a must, while the data can come from either source. Title metadata plays no
  // part, which is why body_step1 has a message for a game without a name.
  f.found = r.exefs && (r.romfs || r.package_in_place());
  f.checking = unfinished(app, TaskKind::Detect);
  f.building = unfinished(app, TaskKind::Engine);
  f.built = game_is_built();
  // Before the first finished check problems stays 0, so a reader must test snapshot as well
  // before taking 0 for ready.
  if (const auto snapshot = dependency_snapshot()) {
    f.snapshot = true;
    f.problems = missing_tool_count(*snapshot);
  }
  return f;
}

// Turns the stored step into the one to draw. Stored 4 with no build, files found and two known
// tool problems goes 4, then 3, then 2. With a build, files found and no known problem, even a
// stored 0 gives 4.
uint8_t displayed_guide_step(uint8_t stored, const GuideFacts& f) {
  // The stored value comes from the settings and may be out of range; 9 becomes 4, which keeps the
  // index into kStepTitles valid.
  uint8_t s = std::min<uint8_t>(stored, 4);
  if (f.built) s = 4;
  else if (stored >= 4) s = 3;
  // Missing files are tested first because they belong to the earlier step. An unfinished tool
  // check does not pull the step back, which avoids a jump to step 2 at start-up.
  if (s >= 2 && !f.found) s = 1;
  else if (s >= 3 && f.snapshot && f.problems > 0) s = 2;
  return s;
}

bool guide_visible(const LauncherApp& app, const GuideFacts& f) {
  const Onboarding& o = app.config.onboarding;
  // A pending confirmation hides the guide, so the two modals are not drawn over each other.
  if (!o.introduced || o.completed || o.dismissed || app.unattended() || app.pending_confirm) return false;
  // A guide on screen when the build lands stays for its last step, so Finish can mark the setup done.
  return !f.built || app.guide_on_screen;
}

// Counts characters and not bytes. The prefix of n - 58 characters is measured in bytes and
// skipped, so the cut does not split a UTF-8 sequence. With 80 characters the first 22 go, leaving
// the ellipsis and 58.
std::string ellipsize_front(std::string_view text) {
  const size_t n = qv::utf8_length(text);
  if (n <= 74) return std::string(text);
  return "\u2026" + std::string(text.substr(qv::utf8_truncate(text, n - 58).size()));
}

// Two plurals move in opposite directions: 1 gives "1 build tool still needs", 3 gives "3 build
// tools still need".
std::string problems_card_text(size_t count) {
  return fmt::format("{} build tool{} still need{} attention. Continue is available once they are installed and re-checked.",
                     count, count == 1 ? "" : "s", count == 1 ? "s" : "");
}

// An empty function restores the system dialog, so act_on can call picker() without testing it.
void set_guide_folder_picker(FolderPicker p) { picker() = p ? std::move(p) : FolderPicker(system_choose_folder); }

// One frame of the guide: gather the facts, decide whether to show it, derive the step, draw the
// modal, then apply at most one result. Closing beats an action, and an action beats storing the
// step.
void first_run_guide(LauncherApp& app, const Palette& p, bool escape_taken) {
  const GuideFacts f = guide_facts(app);
  if (!guide_visible(app, f)) {
    // guide_visible reads this flag on the next frame: a finished build keeps the guide open only
    // if it was already on screen.
    app.guide_on_screen = false;
    return;
  }
  app.guide_on_screen = true;
  Onboarding& o = app.config.onboarding;
  const uint8_t step = displayed_guide_step(o.step, f);
  const std::string subtitle = step == 0 ? std::string("A one-time setup, with the real state of your PC shown at every step.")
                                         : fmt::format("Step {} of 4  \u00b7  saved automatically", step);
  // Filled while the modal is drawn and applied afterwards, so the step and the settings do not
  // change between body and footer, and the folder dialog does not open halfway through a modal.
  std::optional<GuideAction> act;
  bool close = false;
  show_modal(
      p, {"first-run-guide", 700, kStepTitles[step], subtitle},
      [&] {
        // An item of full width and no height keeps the body as wide as the modal even when its
        // content is narrow.
        ImGui::Dummy(ImVec2(ui::avail_width(), 0));
        const float top = ImGui::GetCursorScreenPos().y;
        switch (step) {
          case 0: body_step0(p); break;
          case 1: body_step1(app, p, f, act); break;
          case 2: body_step2(app, p, f, act); break;
          case 3: body_step3(app, p, f, act); break;
          default: body_step4(p, f); break;
        }
        const float used = ImGui::GetCursorScreenPos().y - top;
        // Pads short bodies to 300, so the footer stays put between them: content 210 high gets 90
        // more. Taller bodies simply grow.
        if (used < 300) ImGui::Dummy(ImVec2(0, 300 - used));
      },
      [&] { footer(p, step, f, act); }, close);
  // An Escape that closed the confirm modal clears pending_confirm, so the guide can appear in
  // that same frame. Without escape_taken the one key press would dismiss it too.
  const bool escape = !escape_taken && escape_pressed();
  if (escape || close) {
    o.dismissed = true;
    o.step = step;
  } else if (act) {
    act_on(app, *act, step);
  } else {
    // Writes the derived step back, so that the settings follow moves caused by the facts. Nothing
    // on screen depends on it, hence the return without a repaint.
    if (o.step != step) o.step = step;
    return;
  }
  // The state changed after this frame was drawn, so another frame is needed to show it.
  gui::GuiContext::current().request_repaint();
}

// Runs on the worker started by CheckAgain. The result is dropped because the guide reads
// dependency_snapshot; the wake comes last, so that the new frame sees the check finished.
void onboarding_recheck_thread() {
  (void)run_dependency_check();
  gui::Window::wake();
}

}  // namespace tarnwick
