#pragma once
// What the person took back (a session signed out, a local API token replaced) while the keychain
// may still hold it: a delete or write they declined, or one the program did not live to finish,
// leaves the old entry for the next start to find. Kept as SHA-256 digests, per entry, in a file
// of the program's own folder, so that a start never takes such a value back. Where the run never
// read the entry (the keychain was shut at its start), the record names the entry as a whole:
// whatever it holds now. An entry's list goes once the keychain is known to hold something else
// there. A record that cannot be read names every entry as a whole, until it is written again.
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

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
    // Takes back an add whose write was refused before it reached the keychain.
    void remove(std::string_view entry, std::string_view value);
    bool names(std::string_view entry, std::string_view value) const;
    // The keychain's entry now holds a value of the person's, or nothing.
    void settle(std::string_view entry);

private:
    void save_locked();

    const std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::map<std::string, std::set<std::string, std::less<>>, std::less<>> digests_;
};

} // namespace qm
