/*
 * Keeps provider API keys in the desktop's secret service, with an encrypted file as the second
 * choice and a memory cache in front. The file store holds one JSON map of ids to keys, sealed
 * with a random key kept in a separate file; each change reads the map, edits it and seals it
 * again under one mutex. Functions ending in "_locked" expect that mutex to be held. FallbackKeys
 * decides which store answers and which failures are reported, relying on the message prefix that
 * entry() gives when no service can be reached. CachedKeys remembers only secrets that were found
 * or stored.
 */
#include "ai/keys.hpp"

#include <libsecret/secret.h>
#include <sodium.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "util/base64.hpp"
#include "util/json.hpp"
#include "util/files.hpp"
#include "util/log.hpp"

namespace clipwren::ai::keys {

namespace fs = std::filesystem;

// --- credential store -----------------------------------------------------------

namespace {

// The attribute names here must match those passed in the calls below, and the null name ends the
// list. The flag makes a search compare the attributes and not the schema's name. The object is
// static because the library receives a pointer to it.
const SecretSchema* schema() {
    static const SecretSchema s = {
        "org.clipwren.Secret",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &s;
}

// Takes ownership of the error and frees it, so the caller must not use it afterwards. Null is
// accepted.
std::string take_message(GError* e) {
    std::string m = e != nullptr && e->message != nullptr ? e->message : "unknown error";
    if (e != nullptr) g_error_free(e);
    return m;
}

}  // namespace

// Works on the text alone: a message loses this meaning if anything is put before the prefix.
bool store_unavailable(const KeyError& e) { return e.starts_with(kNoStore); }

// Connects to the service first, so that each store operation can tell a missing service from a
// failed request. The reference is dropped at once, as it served only as a test. The id "abc"
// gives the account "provider:abc".
KeyResult<Entry> entry(std::string_view id) {
    GError* e = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &e);
    if (service == nullptr) return err(std::string(kNoStore) + take_message(e));
    g_object_unref(service);
    return Entry{"Clipwren", "provider:" + std::string(id)};
}

KeyResult<std::optional<std::string>> OsKeyStore::get(std::string_view id) {
    CW_TRY_ASSIGN(Entry en, entry(id));
    GError* e = nullptr;
    gchar* pw = secret_password_lookup_sync(schema(), nullptr, &e, "service", en.service.c_str(), "account",
                                            en.account.c_str(), nullptr);
    // The error is tested before the result, since a null password without an error just means
    // that nothing is stored.
    if (e != nullptr) return err("could not read the API key: " + take_message(e));
    if (pw == nullptr) return std::optional<std::string>();
    std::string out(pw);
    // The library's own free function clears the password's memory; the copy in out is the
    // caller's to look after.
    secret_password_free(pw);
    return std::optional<std::string>(std::move(out));
}

KeyResult<void> OsKeyStore::set(std::string_view id, std::string_view secret) {
    CW_TRY_ASSIGN(Entry en, entry(id));
    GError* e = nullptr;
    std::string label = en.service + " " + en.account;
    // A string_view need not end in a zero byte, which the C call requires, hence the copy. It is
    // wiped before the result is checked, so that failure clears it too.
    std::string value(secret);
    gboolean done = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                               nullptr, &e, "service", en.service.c_str(), "account",
                                               en.account.c_str(), nullptr);
    sodium_memzero(value.data(), value.size());
    if (!done || e != nullptr) return err("could not save the API key: " + take_message(e));
    return ok_v;
}

KeyResult<void> OsKeyStore::remove(std::string_view id) {
    CW_TRY_ASSIGN(Entry en, entry(id));
    GError* e = nullptr;
    // The return value is ignored because it is false both for an error and when nothing matched.
    // Only the error counts, so removing a key that is not there succeeds.
    secret_password_clear_sync(schema(), nullptr, &e, "service", en.service.c_str(), "account", en.account.c_str(),
                               nullptr);
    if (e != nullptr) return err("could not remove the API key: " + take_message(e));
    return ok_v;
}

// --- fallback file ----------------------------------------------------------------

namespace {

// Marks a sealed file and is also authenticated along with the ciphertext. Changing it makes
// existing sealed files unreadable.
constexpr std::string_view kSealedMagic = "clipwren-sealed-v1\n";
constexpr std::size_t kKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;

// Can be called repeatedly, as sodium_init accepts being already initialised. Without it neither
// the random bytes nor the cipher may be relied on, so failure ends the process.
void init_sodium() {
    if (sodium_init() < 0) std::abort();
}

std::string save_error(std::string_view what) { return "could not save the API key: " + std::string(what); }

std::string to_base64(const unsigned char* data, std::size_t n) {
    return base64::encode(std::string_view(reinterpret_cast<const char*>(data), n));
}

std::optional<std::vector<unsigned char>> from_base64(std::string_view text) { return base64::decode(text); }

// The sealing key, or none when there is no usable key file.
std::optional<std::vector<unsigned char>> load_key(const fs::path& key_path) {
    auto text = files::read_bytes(key_path);
    if (!text) return std::nullopt;
    auto key = from_base64(*text);
    // The cipher takes a bare pointer and reads kKeyBytes from it, so a key of another length must
    // not get through.
    if (!key || key->size() != kKeyBytes) return std::nullopt;
    return key;
}

// The sealing key, made (owner-only, in an owner-only folder) when missing.
Result<std::vector<unsigned char>, std::string> load_or_make_key(const fs::path& key_path) {
    if (auto key = load_key(key_path)) return std::move(*key);
    std::error_code ec;
    // A key file that exists but is unusable is refused rather than replaced, since a new key
    // could not open what the old one sealed.
    if (fs::exists(key_path, ec)) return err("the key file " + key_path.string() + " cannot be read");
    fs::path dir = key_path.parent_path();
    // Only a folder created here has its mode narrowed; one that already exists keeps its own.
    if (!dir.empty() && !fs::exists(dir, ec)) {
        fs::create_directories(dir, ec);
        if (ec) return err(ec.message());
        ::chmod(dir.c_str(), 0700);
    }
    std::vector<unsigned char> key(kKeyBytes);
    randombytes_buf(key.data(), key.size());
    std::string text = to_base64(key.data(), key.size()) + "\n";
    auto file = files::ReplacingFile::open(key_path, 0600, files::Perms::exactly);
    if (!file.ok()) return err(file.error());
    if (!file->write(text).ok()) return err("could not write the key file");
    auto placed = file->commit_new();
    if (!placed.ok()) return err(placed.error());
    // Never replaces a key another writer made first.
    if (!*placed) {
        // The writer that lost the race takes the winner's key, so that both seal with the key
        // that is on disk.
        if (auto other = load_key(key_path)) return std::move(*other);
        return err(std::string(std::strerror(EEXIST)));
    }
    return key;
}

// Gives none for text that is not JSON, for a top level that is not an object, and for an object
// that does not read as a map of strings.
std::optional<FileKeys::Map> parse_map(std::string_view text) {
    auto v = json::parse(text);
    if (!v.ok()) return std::nullopt;
    auto reader = json::Reader::for_text(text);
    if (!v.value().is_object()) return std::nullopt;
    auto m = json::read_string_map(reader, v.value());
    if (!m.ok()) return std::nullopt;
    return std::move(m).value();
}

}  // namespace

FileKeys::FileKeys(fs::path path) : FileKeys(std::move(path), default_key_path()) {}

FileKeys::FileKeys(fs::path path, fs::path key_path) : path_(std::move(path)), key_path_(std::move(key_path)) {}

// A relative XDG_CONFIG_HOME is ignored, as the base directory specification asks. With
// HOME=/home/u and no XDG setting the result is /home/u/.config/clipwren/secrets.key; without a
// usable HOME it starts at the root folder.
fs::path FileKeys::default_key_path() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    fs::path base;
    if (xdg != nullptr && *xdg == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        base = fs::path(home != nullptr && *home != '\0' ? home : "/") / ".config";
    }
    return base / "clipwren" / "secrets.key";
}

// An unreadable file looks the same as an empty one here; get() is the call that reports the
// difference.
FileKeys::Map FileKeys::read() {
    std::lock_guard lk(mu_);
    return read_locked();
}

KeyResult<void> FileKeys::write(const Map& map) {
    std::lock_guard lk(mu_);
    // The map read here is not used. The call is made for its side effect of moving an unreadable
    // file aside before the new map takes its place.
    auto current = read_for_change_locked();
    if (!current.ok()) return err(std::move(current).error());
    return write_locked(map);
}

// An empty map means there are no keys, while none means that there is content which cannot be
// opened. Callers depend on this difference to avoid writing over keys.
std::optional<FileKeys::Map> FileKeys::open_locked() {
    auto text = files::read_bytes(path_);
    if (!text) return Map{};
    std::string_view t = *text;
    if (t.find_first_not_of(" \t\r\n") == std::string_view::npos) return Map{};
    // Content without the mark is read as a plain JSON map; the next change writes it back sealed.
    if (t.substr(0, kSealedMagic.size()) != kSealedMagic) return parse_map(t);

    init_sodium();
    auto key = load_key(key_path_);
    auto sealed = from_base64(t.substr(kSealedMagic.size()));
    // The sealed bytes are a 24-byte nonce, the ciphertext and a 16-byte tag. Fewer than 40 bytes
    // would make the subtraction below wrap around; 100 bytes leave 60 of plain text.
    if (!key || !sealed || sealed->size() < kNonceBytes + crypto_aead_xchacha20poly1305_ietf_ABYTES) return std::nullopt;
    std::string plain(sealed->size() - kNonceBytes - crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
    unsigned long long plain_len = 0;
    int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
        reinterpret_cast<unsigned char*>(plain.data()), &plain_len, nullptr, sealed->data() + kNonceBytes,
        sealed->size() - kNonceBytes, reinterpret_cast<const unsigned char*>(kSealedMagic.data()),
        kSealedMagic.size(), sealed->data(), key->data());
    sodium_memzero(key->data(), key->size());
    // Decryption fails for a wrong key as well as for altered bytes, and the two cannot be told
    // apart.
    if (rc != 0) return std::nullopt;
    plain.resize(plain_len);
    auto map = parse_map(plain);
    sodium_memzero(plain.data(), plain.size());
    return map;
}

FileKeys::Map FileKeys::read_locked() { return open_locked().value_or(Map{}); }

std::string FileKeys::unreadable_text() const {
    return "The saved keys in " + path_.string() + " cannot be read: it cannot be opened with the key file " +
           key_path_.string() + ", or it is damaged. Enter the keys again under AI Model; the unreadable file is " +
           "kept beside it.";
}

// Keys that cannot be read are never written over: the file is moved aside
// (the user may still bring their key file back) and the change starts
// from no keys.
KeyResult<FileKeys::Map> FileKeys::read_for_change_locked() {
    auto map = open_locked();
    if (map) return std::move(*map);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    fs::path aside = path_;
    // The suffix extends the file name, so the file stays in its folder and the rename does not
    // cross file systems. The time in milliseconds keeps files moved aside at different moments
    // apart.
    aside += ".unreadable-" + std::to_string(ms);
    std::error_code ec;
    fs::rename(path_, aside, ec);
    // If the file cannot be moved, the change is refused, since going on would overwrite it.
    if (ec) {
        return err("could not save the API key: " + path_.string() + " cannot be read and could not be moved aside (" +
                   ec.message() + "). Move it away, then enter the keys again.");
    }
    log::warn("ai::keys", "{} cannot be read; it is kept as {} and the keys start again", path_.string(),
              aside.string());
    return Map{};
}

KeyResult<void> FileKeys::write_locked(const Map& map) {
    init_sodium();
    std::error_code ec;
    if (path_.has_parent_path()) {
        fs::create_directories(path_.parent_path(), ec);
        if (ec) return err(save_error(ec.message()));
    }
    auto key = load_or_make_key(key_path_);
    if (!key.ok()) return err(save_error(key.error()));

    std::string plain = json::dump(nlohmann::json(map));
    // Room for nonce, ciphertext and tag: 20 bytes of JSON take 24 + 20 + 16 = 60.
    std::vector<unsigned char> sealed(kNonceBytes + plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    // The sealing key is reused for each write, so every write needs a fresh nonce. It is stored
    // in front, where open_locked looks for it.
    randombytes_buf(sealed.data(), kNonceBytes);
    unsigned long long sealed_len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        sealed.data() + kNonceBytes, &sealed_len, reinterpret_cast<const unsigned char*>(plain.data()),
        plain.size(), reinterpret_cast<const unsigned char*>(kSealedMagic.data()), kSealedMagic.size(), nullptr,
        sealed.data(), key.value().data());
    // Plain text and key are wiped as soon as the cipher is done, before the file write that may
    // fail.
    sodium_memzero(plain.data(), plain.size());
    sodium_memzero(key.value().data(), key.value().size());
    sealed.resize(kNonceBytes + sealed_len);

    std::string content = std::string(kSealedMagic) + to_base64(sealed.data(), sealed.size()) + "\n";
    auto w = files::write_bytes(path_, content, 0600, files::Perms::exactly);
    if (!w.ok()) return err(save_error(w.error()));
    return ok_v;
}

KeyResult<std::optional<std::string>> FileKeys::get(std::string_view id) {
    std::lock_guard lk(mu_);
    auto opened = open_locked();
    // Reading reports the unreadable file but leaves it in place; only a change moves it aside.
    if (!opened) return err(unreadable_text());
    const Map& m = *opened;
    auto it = m.find(std::string(id));
    if (it == m.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
}

KeyResult<void> FileKeys::set(std::string_view id, std::string_view secret) {
    std::lock_guard lk(mu_);
    // Reading and writing happen under the same lock, so two changes through this object cannot
    // lose each other's keys.
    auto m = read_for_change_locked();
    if (!m.ok()) return err(std::move(m).error());
    m.value()[std::string(id)] = std::string(secret);
    return write_locked(m.value());
}

KeyResult<void> FileKeys::remove(std::string_view id) {
    std::lock_guard lk(mu_);
    auto m = read_for_change_locked();
    if (!m.ok()) return err(std::move(m).error());
    // An unknown id is no error; the map is still sealed and written again.
    m.value().erase(std::string(id));
    return write_locked(m.value());
}

// --- chain --------------------------------------------------------------------------

KeyResult<std::optional<std::string>> FallbackKeys::get(std::string_view id) {
    auto os = first_->get(id);
    // An answer from the first store wins. Both a failure and an empty answer lead on to the file,
    // and the first store's error is kept for the decision below.
    if (os.ok() && os.value()) return os;
    auto file = second_->get(id);
    if (file.ok() && file.value()) return file;
    // Without a credential store the file is the only store: not there is
    // not there. A store that is there but fails is reported, and so is a
    // file that cannot be read when the credential store has nothing.
    if (!os.ok() && !store_unavailable(os.error())) return os;
    if (!file.ok()) return file;
    return std::optional<std::string>();
}

KeyResult<void> FallbackKeys::set(std::string_view id, std::string_view secret) {
    // Once the first store has the key, the file's copy is dropped, or an old key could reappear
    // after the first store loses its own. A failed removal is ignored because get() asks the
    // first store first. Any failure of the first store, not just a missing service, sends the key
    // to the file.
    if (first_->set(id, secret).ok()) {
        (void)second_->remove(id);
        return ok_v;
    }
    return second_->set(id, secret);
}

// Both stores are asked even if the first fails, since either may hold a copy. A missing service
// is no failure here, and the file's result then decides.
KeyResult<void> FallbackKeys::remove(std::string_view id) {
    auto os = first_->remove(id);
    auto file = second_->remove(id);
    if (!os.ok() && !store_unavailable(os.error())) return os;
    return file;
}

KeyResult<std::optional<std::string>> CachedKeys::get(std::string_view id) {
    {
        std::lock_guard lk(mu_);
        auto it = cache_.find(std::string(id));
        if (it != cache_.end()) return std::optional<std::string>(it->second);
    }
    // The lock is not held during this call, so a slow store does not block readers of cached
    // keys. Two threads may therefore ask for the same id at once. A key that is not found is not
    // remembered, so the next call asks again.
    auto r = inner_->get(id);
    if (r.ok() && r.value()) {
        std::lock_guard lk(mu_);
        cache_[std::string(id)] = *r.value();
    }
    return r;
}

KeyResult<void> CachedKeys::set(std::string_view id, std::string_view secret) {
    // The stores come first: if they fail, CW_TRY returns and the cache keeps its earlier value.
    CW_TRY(inner_->set(id, secret));
    std::lock_guard lk(mu_);
    cache_[std::string(id)] = std::string(secret);
    return ok_v;
}

KeyResult<void> CachedKeys::remove(std::string_view id) {
    auto r = inner_->remove(id);
    // A removed secret is never served from memory, also when a store failed
    // to remove its copy (the next read asks the stores again).
    std::lock_guard lk(mu_);
    cache_.erase(std::string(id));
    return r;
}

std::string mask(std::string_view secret) {
    // Start byte of each character (UTF-8 continuation bytes are skipped).
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < secret.size(); ++i) {
        if ((static_cast<unsigned char>(secret[i]) & 0xC0) != 0x80) starts.push_back(i);
    }
    const std::string bullets = "\u2022\u2022\u2022\u2022";
    // Up to eight characters nothing is revealed, as four of them would be half or more of the
    // secret. Nine are enough: "abcdefghi" ends in "fghi" after the bullets. The number of bullets
    // is fixed and does not tell the length.
    if (starts.size() < 9) return bullets;
    return bullets + std::string(secret.substr(starts[starts.size() - 4]));
}

}  // namespace clipwren::ai::keys
