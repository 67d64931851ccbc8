/*
 * Answers history searches over the indexed files and cuts the excerpts shown with the rows.
 * search splits the query into words, keeps one file per session, filters by working directory,
 * and requires each word to occur in a title or a prompt before it sorts and trims the result. The
 * file map is read only inside the with_files callback, where the rows are filled too. Offsets
 * passed from the word finder to snippet count bytes, while snippet's own limits count characters.
 */
#include "engine/history/queries.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>

namespace history {

namespace {

constexpr std::uint32_t kMaxRows = 200;
constexpr std::size_t kSnippetChars = 160;
constexpr std::size_t kSnippetLead = 39;

char query_lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
std::size_t utf8_seq_len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// The code point at `i` (texts here are valid UTF-8) and its length.
char32_t utf8_decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // Capped at the bytes left, so a sequence cut off at the end of the text is not read past it;
  // the switch then goes by the bytes present.
  len = std::min(utf8_seq_len(b(0)), s.size() - i);
  switch (len) {
    case 2:
      // The lead byte gives the high bits and each following byte six more: C3 A9 becomes (3 << 6)
      // | 0x29 = 0xE9.
      return (char32_t(b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    case 4:
      return (char32_t(b(0) & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
             (b(3) & 0x3F);
    default:
      len = 1;
      return b(0);
  }
}

// Covers Unicode spaces beyond ASCII, such as the no-break space 0xA0 and the ideographic space
// 0x3000, so they separate query words too.
bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Splits at spaces and lowers ASCII letters only: "Foo  BAR" gives "foo" and "bar". Runs of spaces
// yield no empty words, and a blank query yields an empty list, which search treats as matching
// everything.
std::vector<std::string> query_words_of(std::string_view query) {
  std::vector<std::string> out;
  std::string word;
  for (std::size_t i = 0; i < query.size();) {
    std::size_t len = 1;
    const char32_t c = utf8_decode_at(query, i, len);
    if (unicode_space(c)) {
      if (!word.empty()) out.push_back(std::exchange(word, {}));
    } else {
      for (std::size_t k = 0; k < len; ++k) word.push_back(query_lower_ascii(query[i + k]));
    }
    i += len;
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// The first byte offset at which `word` occurs in `text`, or npos.
std::size_t query_find_word(std::string_view text, std::string_view word) {
  if (text.size() < word.size()) return std::string_view::npos;
  for (std::size_t at = 0; at + word.size() <= text.size(); ++at) {
    // find_ascii_ci tests this one offset and does not scan. In valid UTF-8 a word starts with a
    // lead byte, so a hit falls on a character boundary, as snippet needs.
    if (find_ascii_ci(text, word, at)) return at;
  }
  return std::string_view::npos;
}

bool query_in_optional(const std::optional<std::string>& text, std::string_view word) {
  return text && query_find_word(*text, word) != std::string_view::npos;
}

bool is_path_separator(char c) { return c == '/' || c == '\\'; }

// Not kit's containment on purpose: a transcript's cwd may come from a
// Windows session, so "\" separates as "/" does, and a prefix of separators
// alone takes every cwd that starts with one.
bool passes_prefixes(std::string_view cwd, std::span<const std::string> prefixes) {
  for (std::string_view prefix : prefixes) {
    // An empty prefix is skipped before trimming, so it is not confused with "/", which becomes
    // empty by trimming and accepts rooted paths.
    if (prefix.empty()) continue;
    while (!prefix.empty() && is_path_separator(prefix.back())) prefix.remove_suffix(1);
    if (prefix.empty()) {
      if (!cwd.empty() && is_path_separator(cwd.front())) return true;
      continue;
    }
    // The match must end at a separator or at the end of cwd: "/srv/app" takes "/srv/app" and
    // "/srv/app/x" but not "/srv/apple". Letter case counts here.
    if (cwd.starts_with(prefix) && (cwd.size() == prefix.size() || is_path_separator(cwd[prefix.size()]))) return true;
  }
  return false;
}

// Holds pointers into the file map, so a match must not outlive the with_files callback.
struct QueryMatch {
  const std::string* key;
  const FileEntry* entry;
  std::int64_t last_at;
  bool prompt_class;
};

}  // namespace

// Compares token with the text at exactly this offset. The offset is checked first because the
// unsigned subtraction would otherwise wrap. An empty token matches at any offset up to the end.
bool find_ascii_ci(std::string_view text, std::string_view token, std::size_t offset) {
  if (offset > text.size() || text.size() - offset < token.size()) return false;
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (query_lower_ascii(text[offset + i]) != query_lower_ascii(token[i])) return false;
  }
  return true;
}

// Cuts up to 160 characters, starting 39 characters before byte offset pos or at the start of the
// text if fewer precede it. In ASCII text, pos 100 starts the cut at 61 and pos 10 at 0. Stepping
// by whole characters keeps a multi-byte one from being split.
std::string snippet(std::string_view text, std::size_t pos) {
  pos = std::min(pos, text.size());
  // Character starts before the position.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < pos;) {
    starts.push_back(i);
    i += std::min(utf8_seq_len(static_cast<unsigned char>(text[i])), text.size() - i);
  }
  std::size_t at = starts.size() >= kSnippetLead ? starts[starts.size() - kSnippetLead] : 0;
  std::string out;
  for (std::size_t taken = 0; at < text.size() && taken < kSnippetChars; ++taken) {
    std::size_t len = 1;
    const char32_t c = utf8_decode_at(text, at, len);
    // Control characters, line breaks and tabs included, each become one space, so an excerpt
    // stays on one line.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      out.push_back(' ');
    } else {
      out.append(text.substr(at, len));
    }
    at += len;
  }
  return out;
}

SearchResult search(const HistoryIndex& index, std::string_view query, std::span<const std::string> cwd_prefixes,
                    std::uint32_t limit) {
  // A limit of 0 becomes 1, and 500 becomes 200.
  limit = std::clamp<std::uint32_t>(limit, 1, kMaxRows);
  SearchResult result;
  // Filled before the prefix check, so a caller without prefixes gets no rows but still learns the
  // progress.
  result.progress = index.progress();
  if (cwd_prefixes.empty()) return result;
  const std::vector<std::string> words = query_words_of(query);

  index.with_files([&](const FileMap& files) {
    // One entry per session: the larger "m", then the larger key.
    std::unordered_map<std::string_view, std::pair<const std::string*, const FileEntry*>> newest;
    for (const auto& [key, e] : files) {
      // try_emplace leaves an existing entry alone, so when fresh is false the kept file is
      // compared with this one.
      auto [it, fresh] = newest.try_emplace(e.session_id, &key, &e);
      if (fresh) continue;
      const FileEntry& kept = *it->second.second;
      if (e.mtime_ms > kept.mtime_ms || (e.mtime_ms == kept.mtime_ms && key > *it->second.first)) {
        it->second = {&key, &e};
      }
    }
    std::vector<QueryMatch> matches;
    for (const auto& [key, e] : files) {
      const auto it = newest.find(e.session_id);
      // The newest file is picked before the filters run: if it fails them, the session is left
      // out and an older file does not stand in for it.
      if (it->second.second != &e) continue;
      // Files without a cwd are dropped here, which is why the row code below can dereference it.
      if (!e.cwd || !passes_prefixes(*e.cwd, cwd_prefixes)) continue;
      bool prompt_class = false;
      bool all = true;
      for (const std::string& word : words) {
        // Words may match in different fields. A single word found only in a prompt puts the whole
        // match in the prompt class, even if the others are in a title.
        if (query_in_optional(e.title_file, word) || query_in_optional(e.custom_title, word) || query_in_optional(e.ai_title, word)) {
          continue;
        }
        const bool in_prompt = std::any_of(e.prompts.begin(), e.prompts.end(), [&](const std::string& p) {
          return query_find_word(p, word) != std::string_view::npos;
        });
        if (!in_prompt) {
          all = false;
          break;
        }
        prompt_class = true;
      }
      if (!all) continue;
      matches.push_back({&key, &e, e.last_at.value_or(e.mtime_ms), prompt_class});
    }
    // Title matches come first, then the later last_at, then the smaller session id. Ids are
    // unique after the step above, so the order does not depend on the map's iteration.
    std::stable_sort(matches.begin(), matches.end(), [](const QueryMatch& a, const QueryMatch& b) {
      if (a.prompt_class != b.prompt_class) return !a.prompt_class;
      if (a.last_at != b.last_at) return a.last_at > b.last_at;
      return a.entry->session_id < b.entry->session_id;
    });
    // Cut only after sorting, so the best rows are the ones kept.
    if (matches.size() > limit) matches.resize(limit);
    result.sessions.reserve(matches.size());
    for (const QueryMatch& m : matches) {
      const FileEntry& e = *m.entry;
      protocol::HistorySession row;
      row.session_id = e.session_id;
      row.cwd = *e.cwd;
      row.title = e.title_file ? e.title_file : e.custom_title;
      row.ai_title = e.ai_title;
      if (!e.prompts.empty()) row.first_prompt = snippet(e.prompts.front(), 0);
      row.branch = e.branch;
      row.last_at = m.last_at;
      row.first_at = e.first_at.value_or(m.last_at);
      // Tries words in query order and excerpts the first prompt holding one. A title match can
      // get an excerpt too, if a word also occurs in a prompt; with an empty query neither field
      // is set.
      if (!words.empty()) {
        for (const std::string& word : words) {
          for (const std::string& p : e.prompts) {
            if (const std::size_t at = query_find_word(p, word); at != std::string_view::npos) {
              row.snippet = snippet(p, at);
              break;
            }
          }
          if (row.snippet) break;
        }
        row.matched_in = m.prompt_class ? "prompt" : "title";
      }
      result.sessions.push_back(std::move(row));
    }
  });
  return result;
}

}  // namespace history
