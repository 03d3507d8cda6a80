#include "services/property_list.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdint>
#include <memory>
#include <mutex>

#include "base/utf8.h"

namespace pelto::services {
namespace {

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
constexpr std::string_view BINARY_MAGIC = "bplist00";
constexpr std::size_t BINARY_TRAILER_SIZE = 32;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

Result<void> check_size(std::string_view content) {
  if (content.size() > MAX_PLIST_SIZE) return fail("larger than a property list may be");
  return {};
}

// The binary form ("bplist00"): objects, a table of their offsets and a trailer. Read here rather than by
// libplist, which asserts on some keys and walks deep or shared objects without bound. Every object
// reachable from the root is checked once, so the time is linear in the size whatever the references.
class BinaryReader {
 public:
  explicit BinaryReader(std::string_view data) : d_(data) {}

  Result<PlistEntries> root() {
    if (d_.size() < BINARY_MAGIC.size() + 2 + BINARY_TRAILER_SIZE || !d_.starts_with(BINARY_MAGIC)) {
      return fail("not a binary property list");
    }
    const std::size_t trailer = d_.size() - BINARY_TRAILER_SIZE;
    offset_size_ = static_cast<std::uint8_t>(d_[trailer + 6]);
    ref_size_ = static_cast<std::uint8_t>(d_[trailer + 7]);
    const std::uint64_t count = be(trailer + 8, 8);
    const std::uint64_t top = be(trailer + 16, 8);
    table_ = be(trailer + 24, 8);
    if (offset_size_ < 1 || offset_size_ > 8 || ref_size_ < 1 || ref_size_ > 8) return fail("bad trailer");
    if (table_ < BINARY_MAGIC.size() + 1 || table_ > trailer || count == 0 ||
        count > (trailer - table_) / offset_size_ || top >= count) {
      return fail("bad trailer");
    }
    count_ = static_cast<std::size_t>(count);
    state_.assign(count_, State::Unseen);

    if (auto checked = check(top, 1); !checked) return fail(checked.error());
    const Object dict = *object(top);
    if (dict.type != 0xD) return fail("the root is not a dictionary");
    PlistEntries entries;
    for (std::size_t i = 0; i < dict.count; ++i) {
      const Object key = *object(reference(dict, i));
      const Object value = *object(reference(dict, dict.count + i));
      PlistEntry entry{text(key), std::nullopt};
      if (is_text(value)) entry.text = text(value);
      entries.push_back(std::move(entry));
    }
    return entries;
  }

 private:
  enum class State : std::uint8_t { Unseen, Open, Checked };

  // An object's marker: its type (high four bits), its count (items, bytes or code units) and where its
  // body starts.
  struct Object {
    std::uint8_t type = 0;
    std::size_t count = 0;
    std::size_t body = 0;
  };

  static bool is_text(const Object& o) { return o.type == 0x5 || o.type == 0x6; }

  std::uint64_t be(std::size_t at, std::size_t bytes) const {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) value = (value << 8) | static_cast<std::uint8_t>(d_[at + i]);
    return value;
  }

  std::uint64_t reference(const Object& container, std::size_t i) const {
    return be(container.body + i * ref_size_, ref_size_);
  }

  // The marker and the bounds of an object's body, which lies between the header and the offset table.
  Result<Object> object(std::uint64_t index) const {
    if (index >= count_) return fail("reference to a missing object");
    const std::uint64_t at = be(table_ + static_cast<std::size_t>(index) * offset_size_, offset_size_);
    if (at < BINARY_MAGIC.size() || at >= table_) return fail("object outside the object area");
    const auto limit = static_cast<std::size_t>(table_);
    std::size_t pos = static_cast<std::size_t>(at);
    const auto marker = static_cast<std::uint8_t>(d_[pos++]);
    Object o{static_cast<std::uint8_t>(marker >> 4), static_cast<std::size_t>(marker & 0xF), 0};

    const bool counted = o.type == 0x4 || o.type == 0x5 || o.type == 0x6 || o.type == 0xA || o.type == 0xD;
    if (counted && o.count == 0xF) {
      if (pos >= limit) return fail("truncated object");
      const auto length_marker = static_cast<std::uint8_t>(d_[pos++]);
      const std::size_t bytes = std::size_t{1} << (length_marker & 0xF);
      if ((length_marker >> 4) != 0x1 || bytes > 8 || limit - pos < bytes) return fail("bad length");
      const std::uint64_t length = be(pos, bytes);
      if (length > d_.size()) return fail("bad length");
      o.count = static_cast<std::size_t>(length);
      pos += bytes;
    }

    std::size_t size = 0;
    switch (o.type) {
      case 0x0:
        if (o.count != 0x0 && o.count != 0x8 && o.count != 0x9 && o.count != 0xF) return fail("unknown object");
        break;
      case 0x1:
        if (o.count > 4) return fail("bad integer");
        size = std::size_t{1} << o.count;
        break;
      case 0x2:
        if (o.count != 2 && o.count != 3) return fail("bad real");
        size = std::size_t{1} << o.count;
        break;
      case 0x3:
        if (o.count != 3) return fail("bad date");
        size = 8;
        break;
      case 0x4:
      case 0x5:
        size = o.count;
        break;
      case 0x6:
        size = 2 * o.count;
        break;
      case 0x8:
        size = o.count + 1;
        break;
      case 0xA:
        size = o.count * ref_size_;
        break;
      case 0xD:
        size = 2 * o.count * ref_size_;
        break;
      default:
        return fail("unknown object");
    }
    // Counts are at most the file's size and references at most 8 bytes, so the products cannot overflow.
    if (limit - pos < size) return fail("truncated object");
    o.body = pos;
    return o;
  }

  // The object and everything below it: known kinds, texts that are UTF-8 or UTF-16, string keys, no
  // reference to a missing object or back up its own path, and no deeper than MAX_PLIST_DEPTH.
  Result<void> check(std::uint64_t index, int depth) {
    if (depth > MAX_PLIST_DEPTH) return fail("nested too deeply");
    if (index >= count_) return fail("reference to a missing object");
    State& state = state_[static_cast<std::size_t>(index)];
    if (state == State::Checked) return {};
    if (state == State::Open) return fail("an object holds itself");
    auto o = object(index);
    if (!o) return fail(o.error());
    state = State::Open;
    if (o->type == 0x5 && !is_utf8(d_.substr(o->body, o->count))) return fail("text not UTF-8");
    if (o->type == 0x6) {
      if (auto decoded = utf16_text(*o); !decoded) return fail(decoded.error());
    }
    if (o->type == 0xA || o->type == 0xD) {
      const std::size_t keys = o->type == 0xD ? o->count : 0;
      for (std::size_t i = 0; i < keys; ++i) {
        const std::uint64_t key = reference(*o, i);
        if (auto checked = check(key, depth + 1); !checked) return checked;
        if (!is_text(*object(key))) return fail("a key that is not a string");
      }
      for (std::size_t i = keys; i < keys + o->count; ++i) {
        if (auto checked = check(reference(*o, i), depth + 1); !checked) return checked;
      }
    }
    state_[static_cast<std::size_t>(index)] = State::Checked;
    return {};
  }

  Result<std::string> utf16_text(const Object& o) const {
    std::string out;
    for (std::size_t i = 0; i < o.count; ++i) {
      std::uint32_t unit = static_cast<std::uint32_t>(be(o.body + 2 * i, 2));
      if (unit >= 0xDC00 && unit <= 0xDFFF) return fail("unpaired surrogate");
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        const auto low = i + 1 < o.count ? static_cast<std::uint32_t>(be(o.body + 2 * (i + 1), 2)) : 0;
        if (low < 0xDC00 || low > 0xDFFF) return fail("unpaired surrogate");
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
      append_utf8(out, unit);
    }
    return out;
  }

  // The text of a checked string object.
  std::string text(const Object& o) const {
    if (o.type == 0x5) return std::string(d_.substr(o.body, o.count));
    return *utf16_text(o);
  }

  std::string_view d_;
  std::uint8_t offset_size_ = 0;
  std::uint8_t ref_size_ = 0;
  std::uint64_t table_ = 0;
  std::size_t count_ = 0;
  std::vector<State> state_;
};

struct XmlDocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
struct XmlParserFree {
  void operator()(xmlParserCtxt* ctxt) const { xmlFreeParserCtxt(ctxt); }
};

bool is_element(const xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE && xmlStrEqual(node->name, reinterpret_cast<const xmlChar*>(name));
}

// Text of a <key> or <string>: character data and CDATA only. An entity reference is refused rather than
// expanded, as expanding is what lets a few bytes of declarations grow into gigabytes.
Result<std::string> xml_text(const xmlNode* node) {
  std::string text;
  for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
    switch (child->type) {
      case XML_TEXT_NODE:
      case XML_CDATA_SECTION_NODE:
        if (child->content != nullptr) text += reinterpret_cast<const char*>(child->content);
        break;
      case XML_COMMENT_NODE:
      case XML_PI_NODE:
        break;
      default:
        return fail("unexpected content in <" + std::string(reinterpret_cast<const char*>(node->name)) + ">");
    }
  }
  return text;
}

// The element children of a node; text other than white space, or anything but comments, fails.
Result<std::vector<const xmlNode*>> xml_elements(const xmlNode* node) {
  std::vector<const xmlNode*> elements;
  for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
    switch (child->type) {
      case XML_ELEMENT_NODE:
        elements.push_back(child);
        break;
      case XML_COMMENT_NODE:
      case XML_PI_NODE:
        break;
      case XML_TEXT_NODE:
        if (xmlIsBlankNode(child) != 0) break;
        [[fallthrough]];
      default:
        return fail("unexpected content in <" + std::string(reinterpret_cast<const char*>(node->name)) + ">");
    }
  }
  return elements;
}

// libxml2 itself stops at 256 levels, so this walk is bounded too.
bool xml_within_depth(const xmlNode* node, int depth) {
  if (depth > MAX_PLIST_DEPTH) return false;
  for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
    if (child->type == XML_ELEMENT_NODE && !xml_within_depth(child, depth + 1)) return false;
  }
  return true;
}

// An entity declaration stops the parse: no list needs one, and they are the stuff of expansion bombs.
void refuse_entity_declaration(void* user, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
  auto* ctxt = static_cast<xmlParserCtxt*>(user);
  *static_cast<bool*>(ctxt->_private) = true;
  xmlStopParser(ctxt);
}

Result<std::unique_ptr<xmlDoc, XmlDocFree>> read_xml(std::string_view content) {
  static std::once_flag init;
  std::call_once(init, [] { xmlInitParser(); });
  const std::unique_ptr<xmlParserCtxt, XmlParserFree> ctxt(xmlNewParserCtxt());
  if (ctxt == nullptr) return fail("out of memory");
  bool declares_entity = false;
  ctxt->_private = &declares_entity;
  ctxt->sax->entityDecl = refuse_entity_declaration;
  // No network, no external DTD and no entity substitution (libxml2's defaults without NOENT and DTDLOAD).
  std::unique_ptr<xmlDoc, XmlDocFree> doc(
      xmlCtxtReadMemory(ctxt.get(), content.data(), static_cast<int>(content.size()), nullptr, nullptr,
                        XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (declares_entity) return fail("an entity declaration");
  if (doc == nullptr || ctxt->wellFormed == 0) return fail("not well-formed XML");
  return doc;
}

}  // namespace

Result<PlistEntries> parse_binary_plist_root(std::string_view content) {
  if (auto sized = check_size(content); !sized) return fail(sized.error());
  return BinaryReader(content).root();
}

// libplist keeps only the last of a key given twice and refuses a byte-order mark, so XML is walked here.
Result<PlistEntries> parse_xml_plist_root(std::string_view content) {
  if (auto sized = check_size(content); !sized) return fail(sized.error());
  auto doc = read_xml(content);
  if (!doc) return fail(doc.error());
  const xmlNode* plist = xmlDocGetRootElement(doc->get());
  if (plist == nullptr || !is_element(plist, "plist")) return fail("the root element is not <plist>");
  if (!xml_within_depth(plist, 0)) return fail("nested too deeply");
  auto top = xml_elements(plist);
  if (!top) return fail(top.error());
  if (top->size() != 1 || !is_element(top->front(), "dict")) return fail("the root is not a dictionary");
  auto children = xml_elements(top->front());
  if (!children) return fail(children.error());
  if (children->size() % 2 != 0) return fail("a key without a value");

  PlistEntries entries;
  for (std::size_t i = 0; i < children->size(); i += 2) {
    const xmlNode* key = (*children)[i];
    const xmlNode* value = (*children)[i + 1];
    if (!is_element(key, "key")) return fail("a value without a key");
    if (is_element(value, "key")) return fail("a key without a value");
    auto key_text = xml_text(key);
    if (!key_text) return fail(key_text.error());
    PlistEntry entry{std::move(*key_text), std::nullopt};
    if (is_element(value, "string")) {
      auto text = xml_text(value);
      if (!text) return fail(text.error());
      entry.text = std::move(*text);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

Result<PlistEntries> parse_plist_root_dictionary(std::string_view content) {
  if (content.starts_with(BINARY_MAGIC)) return parse_binary_plist_root(content);
  std::string_view text = content;
  if (text.starts_with(UTF8_BOM)) text.remove_prefix(UTF8_BOM.size());
  std::size_t first = 0;
  while (first < text.size() && is_blank(text[first])) ++first;
  if (first < text.size() && text[first] == '<') return parse_xml_plist_root(content);
  return parse_plain_text_plist_root(text);
}

}  // namespace pelto::services
