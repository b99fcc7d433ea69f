#pragma once
// What floats over the pages, drawn last in every frame: the toast stack, the
// confirm-action modal and the first-run guide, in that order. draw_overlays
// (page_frame.h) runs them; the content pieces are here for the pages and tests.

#include <optional>
#include <string>
#include <string_view>

#include "tarnwick/app/app.h"
#include "tarnwick/widgets/ui.h"

namespace tarnwick {

// The texts of one confirmation.
struct ConfirmTexts {
  std::string title, body, confirm;
};
inline constexpr std::string_view kConfirmSubtitle = "This action is applied to the current configuration.";
ConfirmTexts confirm_texts(const LauncherApp& app, const PendingConfirm& want);

// The modal's body text, wrapping over the whole width.
void confirm_modal_body(std::string_view text, Color color);
// The confirm button, then "Keep"; writes true for confirm, false for keep.
void confirm_modal_footer(const Palette& p, std::string_view confirm_label, std::optional<bool>& decision);
// One toast's text and its action button; writes the clicked action. The
// content is at least 420 points wide, that span placed in the area (from the
// cursor to the available right edge) by `align`; the area grows to cover it.
void toast_content(const Toast& toast, const Palette& p, std::optional<ToastAction>& clicked,
                   ui::Align align = ui::Align::Left);

// Carries out a confirmed action on the application.
void carry_out_confirm(LauncherApp& app, const PendingConfirm& want);
// Runs a clicked toast action after removing every toast that carries it.
void run_toast_action(LauncherApp& app, ToastAction action);


}  // namespace tarnwick
