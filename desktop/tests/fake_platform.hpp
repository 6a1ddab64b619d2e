/*
 * Each fake implements one platform interface. It keeps what it was asked to do in public vectors
 * that a test inspects, and takes its answers or failures from public optionals that the test sets
 * beforehand.
 */
#pragma once
// Recording stand-ins for the desktop: the clipboard, the browser, the file manager, the known
// folders and the autostart entry. Each can be told to fail.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/autostart.hpp"
#include "platform/clipboard.hpp"
#include "platform/file_revealer.hpp"
#include "platform/known_folders.hpp"
#include "platform/url_opener.hpp"

namespace qm::platform::testing {

struct FakeClipboard final : Clipboard {
    // A set failure returns before anything is recorded, so texts holds only successful writes;
    // FakeUrlOpener::open follows the same order.
    Result<void, std::string> write_text(std::string_view text) override {
        if (failure) return std::unexpected(*failure);
        texts.emplace_back(text);
        return {};
    }
    std::vector<std::string> texts;
    std::optional<std::string> failure;
};

struct FakeUrlOpener final : UrlOpener {
    Result<void, std::string> open(std::string_view url) override {
        if (failure) return std::unexpected(*failure);
        opened.emplace_back(url);
        return {};
    }
    std::vector<std::string> opened;
    std::optional<std::string> failure;
};

struct FakeFileRevealer final : FileRevealer {
    void reveal(const std::filesystem::path& file) override { revealed.push_back(file); }
    std::vector<std::filesystem::path> revealed;
};

struct FakeKnownFolders final : KnownFolders {
    // Each folder is absent unless the test sets the matching field.
    std::optional<std::filesystem::path> downloads() const override { return downloads_dir; }
    std::optional<std::filesystem::path> desktop() const override { return desktop_dir; }
    std::optional<std::filesystem::path> downloads_dir, desktop_dir;
};

struct FakeAutostart final : Autostart {
    // enable and disable share change. It records every request in calls even when it fails, but
    // updates enabled only on success. is_enabled fails separately, through query_failure.
    Result<void, std::string> enable() override { return change(true); }
    Result<void, std::string> disable() override { return change(false); }
    Result<bool, std::string> is_enabled() const override {
        if (query_failure) return std::unexpected(*query_failure);
        return enabled;
    }
    Result<void, std::string> change(bool on) {
        calls.push_back(on);
        if (failure) return std::unexpected(*failure);
        enabled = on;
        return {};
    }
    bool enabled = false;
    std::vector<bool> calls;
    std::optional<std::string> failure;
    std::optional<std::string> query_failure;
};

} // namespace qm::platform::testing
