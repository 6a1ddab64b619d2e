#pragma once
// What the person took back (a session signed out, a local API token replaced) while the keychain
// may still hold it: a delete or write they declined, or one the program did not live to finish,
// leaves the old entry for the next start to find. Kept as SHA-256 digests, per entry, in a file
// of the program's own folder, so that a start never takes such a value back, and deletes it from
// the keychain wherever it can. Where the run never read the entry (the keychain was shut at its
// start), the record names the entry as a whole: whatever it holds, but for values the client
// wrote since, each marked so before it is written. A value goes from the record once the
// keychain is known to hold it no more. A record that cannot be read keeps every entry out of
// use, without naming anything to delete, until the keychain holds new values. A value the client
// writes again is its own, though the record named it.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// In the data folder.
inline constexpr const char* kReplacedSecretsFile = "replaced-secrets.json";

class ReplacedSecrets {
public:
    // No file: kept for the run alone.
    explicit ReplacedSecrets(std::filesystem::path file = {});

    // Written to the file before it returns: a crash after it cannot bring the value back.
    void add(std::string_view entry, std::string_view value);
    // Whatever the entry holds now, unknown to this run.
    void add_unknown(std::string_view entry);
    // Before the client writes `value` into the entry: where the record names anything of it (the
    // whole entry, older values by digest, this very value among them, or all of it unread), the
    // value is marked as the client's own first, so that no later start deletes it though the
    // program ends before the write is told done, or the keyring applies one that timed out. A
    // later add takes it back with the rest. Written to the file before it returns.
    void writing(std::string_view entry, std::string_view value);
    // Takes back an add whose write was refused before it reached the keychain.
    void remove(std::string_view entry, std::string_view value);
    // Not to be used: taken back, or kept out by a record that could not be read.
    bool names(std::string_view entry, std::string_view value) const;
    // Taken back: to be deleted wherever the keychain still holds it.
    bool replaced(std::string_view entry, std::string_view value) const;
    bool replaced_any(std::string_view entry) const;

    // The client wrote `current` into the entry (none: deleted it), and its other items hold
    // `others`, values it replaced; `others_unknown`: and some could not be read.
    void written(std::string_view entry, const std::optional<std::string>& current,
                 const std::vector<std::string>& others, bool others_unknown);
    // A read found the entry holding `held`, once what was replaced had been deleted where it
    // could be; `unknown`: and some items could not be read.
    void tidied(std::string_view entry, const std::vector<std::string>& held, bool unknown);

private:
    using Marks = std::set<std::string, std::less<>>;
    static bool replaced_in(const Marks& marks, std::string_view value);
    void save_locked();

    const std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::map<std::string, Marks, std::less<>> digests_;
};

} // namespace qm
