/*
 * Reads a corvelmk PCM's configuration into a PcmTarget: card as a number or numeric string within
 * 0-7, pair widened to a full name, and prefix, with the process environment, resolved to the
 * machine's runtime directory. Any unknown field stops the read with a message in `error`.
 */
#include "alsa/pcm_target.h"

#include "os/prefix/prefix_location.h"

#include <cstring>

namespace cvalsa {

std::string FullPairName(const std::string& pair) {
    // Only digits and dashes count as bare, so "12" widens too, while an empty string stays empty.
    const bool bare = !pair.empty() && pair.find_first_not_of("0123456789-") == std::string::npos;
    return bare ? kPairNamePrefix + pair : pair;
}

std::optional<PcmTarget> ReadPcmTarget(snd_config_t* conf, std::string& error) {
    PcmTarget target;
    std::optional<std::filesystem::path> prefix;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf) {
        snd_config_t* field = snd_config_iterator_entry(i);
        const char* id = nullptr;
        if (snd_config_get_id(field, &id) < 0) continue;
        // These are skipped so they never reach the unknown-field error below.
        if (std::strcmp(id, "comment") == 0 || std::strcmp(id, "type") == 0 || std::strcmp(id, "hint") == 0) {
            continue;
        }
        if (std::strcmp(id, "card") == 0) {
            long card = 0;
            const char* text = nullptr;
            if (snd_config_get_integer(field, &card) < 0) {
                // A card given as a string ("0") is taken too, as ALSA's own plugins take it.
                char* end = nullptr;
                // A string such as "3x" leaves `end` on 'x' and fails here.
                if (snd_config_get_string(field, &text) < 0 || (card = std::strtol(text, &end, 10), *end != 0)) {
                    error = "card must be a number";
                    return std::nullopt;
                }
            }
            // Checked after either path, so the string "9" fails here too.
            if (card < 0 || card > 7) {
                error = "card " + std::to_string(card) + " is not a card number (0-7)";
                return std::nullopt;
            }
            // A field given twice keeps its last value.
            target.card = static_cast<int>(card);
        } else if (std::strcmp(id, "pair") == 0 || std::strcmp(id, "prefix") == 0) {
            const char* text = nullptr;
            if (snd_config_get_string(field, &text) < 0 || *text == 0) {
                error = std::string(id) + " must be a string that is not empty";
                return std::nullopt;
            }
            if (std::strcmp(id, "pair") == 0) {
                target.pair = FullPairName(text);
            } else {
                prefix = std::filesystem::path(text);
            }
        } else {
            error = std::string("unknown field ") + id + " (corvelmk takes card, pair and prefix)";
            return std::nullopt;
        }
    }
    const cvprefix::EnvLookup env = cvprefix::processEnvironment();
    // With no prefix field `prefix` stays nullopt and the default comes from `env`; on failure
    // `error` is passed back as resolvePrefixPath leaves it.
    const std::optional<std::filesystem::path> root = cvprefix::resolvePrefixPath(prefix, env, error);
    if (!root) return std::nullopt;
    target.runtimeDir = cvprefix::runtimeDirFor(*root, env);
    return target;
}

}  // namespace cvalsa
