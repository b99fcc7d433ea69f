/*
 * Shows the Windows open, save and folder dialogs and opens addresses through the shell. The open
 * and folder pickers share one routine that differs by a flag, while the save picker builds its
 * own dialog and reads the result through a helper. Both paths run in the same order: start COM on
 * the calling thread, create the dialog, set its options, show it, copy the chosen path out,
 * release the objects, then leave COM. Calls block until the player closes the dialog, and a
 * cancel or a COM failure comes back as an empty optional.
 */
#include <windows.h>
#include <shellapi.h>
#include <shobjidl.h>

#include <fmt/format.h>

#include "qv-core/utf8.h"
#include "tarnwick/app/services.h"

namespace tarnwick {

namespace {

// Owns one COM reference and gives it up at the end of the scope, so the early exits need no
// Release of their own. `p` stays null when the call meant to fill it fails. Copying one would
// release the same reference twice, so keep it where it was declared.
template <typename T>
struct ComRef {
  T* p = nullptr;
  ~ComRef() {
    if (p) p->Release();
  }
};

// One row of the dialog's file types, of the row type SetFileTypes takes.
template <typename Row>
void set_file_type(IFileDialog* dialog, HRESULT (STDMETHODCALLTYPE IFileDialog::*)(UINT, const Row*), LPCWSTR name,
                   LPCWSTR patterns) {
  // `Row` is deduced from the signature of the member pointer passed in. The row only points at
  // the two strings, so they must outlive the SetFileTypes call.
  const Row row{name, patterns};
  dialog->SetFileTypes(1, &row);
}

// The common item dialog, modal over the active window; none when closed
// without a choice or when the dialog cannot be made.
std::optional<std::filesystem::path> common_dialog(bool folder, std::string_view title,
                                                   std::string_view filter_name,
                                                   std::span<const std::string_view> extensions,
                                                   const std::filesystem::path& start = {}) {
  const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  // S_FALSE, for a thread that already has COM running, counts as success and still needs its
  // matching CoUninitialize. A failure, such as a thread set to another threading model, must not
  // be balanced.
  const bool uninit = SUCCEEDED(init);
  std::optional<std::filesystem::path> chosen;
  {
    // The inner block ends before CoUninitialize, so the dialog is released while COM is still up.
    ComRef<IFileOpenDialog> dialog;
    if (SUCCEEDED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                                   reinterpret_cast<void**>(&dialog.p)))) {
      DWORD flags = 0;
      dialog.p->GetOptions(&flags);
      // Adding to the flags read above keeps the dialog's defaults. FOS_FORCEFILESYSTEM limits the
      // choice to items that have a file system path, which the SIGDN_FILESYSPATH request below
      // depends on.
      dialog.p->SetOptions(flags | FOS_FORCEFILESYSTEM | (folder ? FOS_PICKFOLDERS : FOS_FILEMUSTEXIST));
      if (!title.empty()) dialog.p->SetTitle(qv::utf8_to_wide(title).c_str());
      if (!folder) {
        const std::wstring name = qv::utf8_to_wide(filter_name);
        std::wstring patterns;
        // Joins the extensions, given without dots, into one pattern: "zip" and "sav" become
        // "*.zip;*.sav".
        for (std::string_view ext : extensions)
          patterns += (patterns.empty() ? L"*." : L";*.") + qv::utf8_to_wide(ext);
        set_file_type(dialog.p, &IFileDialog::SetFileTypes, name.c_str(), patterns.c_str());
        // Opened on the start file: its folder shown, its name filled in.
        if (!start.empty()) {
          // A start folder that can't be resolved only skips SetFolder; the file name is still
          // filled in.
          ComRef<IShellItem> where;
          if (SUCCEEDED(SHCreateItemFromParsingName(start.parent_path().wstring().c_str(), nullptr, IID_IShellItem,
                                                    reinterpret_cast<void**>(&where.p))))
            dialog.p->SetFolder(where.p);
          dialog.p->SetFileName(start.filename().wstring().c_str());
        }
      }
      // Show returns a failure code when the player cancels, which leaves `chosen` empty.
      if (SUCCEEDED(dialog.p->Show(GetActiveWindow()))) {
        ComRef<IShellItem> item;
        if (SUCCEEDED(dialog.p->GetResult(&item.p))) {
          PWSTR path = nullptr;
          if (SUCCEEDED(item.p->GetDisplayName(SIGDN_FILESYSPATH, &path)) && path) {
            chosen = std::filesystem::path(std::wstring(path));
            // The shell allocated this string for the caller, so it is freed once the path holds
            // its own copy.
            CoTaskMemFree(path);
          }
        }
      }
    }
  }
  if (uninit) CoUninitialize();
  return chosen;
}

// The path of the item the dialog chose, or none.
std::optional<std::filesystem::path> dialog_result(IFileDialog* dialog) {
  ComRef<IShellItem> item;
  if (FAILED(dialog->GetResult(&item.p))) return std::nullopt;
  PWSTR path = nullptr;
  if (FAILED(item.p->GetDisplayName(SIGDN_FILESYSPATH, &path)) || !path) return std::nullopt;
  std::filesystem::path chosen(std::wstring{path});
  CoTaskMemFree(path);
  return chosen;
}

}  // namespace

std::optional<std::filesystem::path> system_choose_save_file(std::string_view title, std::string_view proposed_name) {
  const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const bool uninit = SUCCEEDED(init);
  std::optional<std::filesystem::path> chosen;
  {
    ComRef<IFileSaveDialog> dialog;
    if (SUCCEEDED(CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileSaveDialog,
                                   reinterpret_cast<void**>(&dialog.p)))) {
      DWORD flags = 0;
      dialog.p->GetOptions(&flags);
      // The dialog itself asks before an existing file is replaced.
      dialog.p->SetOptions(flags | FOS_FORCEFILESYSTEM | FOS_OVERWRITEPROMPT);
      if (!title.empty()) dialog.p->SetTitle(qv::utf8_to_wide(title).c_str());
      if (!proposed_name.empty()) dialog.p->SetFileName(qv::utf8_to_wide(proposed_name).c_str());
      if (SUCCEEDED(dialog.p->Show(GetActiveWindow()))) chosen = dialog_result(dialog.p);
    }
  }
  if (uninit) CoUninitialize();
  return chosen;
}

std::optional<std::filesystem::path> system_choose_file(std::string_view filter_name,
                                                        std::span<const std::string_view> extensions,
                                                        std::string_view title, const std::filesystem::path& start) {
  return common_dialog(false, title, filter_name, extensions, start);
}

std::optional<std::filesystem::path> system_choose_folder(std::string_view title) {
  // With `folder` true the filter name and the extensions are never read, so both are passed
  // empty.
  return common_dialog(true, title, {}, {});
}

void system_open_url(std::string_view url) {
  ShellExecuteW(nullptr, L"open", qv::utf8_to_wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

}  // namespace tarnwick
