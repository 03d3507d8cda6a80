#include "services/property_list.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <plist/plist.h>

#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>

namespace pelto::services {
namespace {

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
constexpr std::string_view BINARY_MAGIC = "bplist00";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

struct PlistFree {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
struct XmlDocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

bool is_element(const xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE && xmlStrEqual(node->name, reinterpret_cast<const xmlChar*>(name));
}

// Text of a <key> or <string>: character data only, no nested elements.
Result<std::string> xml_text(const xmlNode* node) {
  for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
    if (child->type == XML_ELEMENT_NODE) return fail("element inside <" + std::string(reinterpret_cast<const char*>(node->name)) + ">");
  }
  xmlChar* content = xmlNodeGetContent(node);
  std::string text = content != nullptr ? reinterpret_cast<const char*>(content) : "";
  xmlFree(content);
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

}  // namespace

Result<PlistEntries> parse_binary_plist_root(std::string_view content) {
  if (content.size() > std::numeric_limits<uint32_t>::max()) return fail("property list too large");
  plist_t raw = nullptr;
  plist_from_bin(content.data(), static_cast<uint32_t>(content.size()), &raw);
  const std::unique_ptr<void, PlistFree> root(raw);
  if (root == nullptr) return fail("not a binary property list");
  if (plist_get_node_type(raw) != PLIST_DICT) return fail("the root is not a dictionary");

  // Iterating shows every entry of the file, also a key stored twice, which lookups would hide.
  PlistEntries entries;
  plist_dict_iter iter = nullptr;
  plist_dict_new_iter(raw, &iter);
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(raw, iter, &key, &value);
    if (value == nullptr) {
      std::free(key);
      break;
    }
    PlistEntry entry{key != nullptr ? key : "", std::nullopt};
    std::free(key);
    if (plist_get_node_type(value) == PLIST_STRING) {
      uint64_t length = 0;
      const char* text = plist_get_string_ptr(value, &length);
      entry.text = std::string(text != nullptr ? text : "", text != nullptr ? length : 0);
    }
    entries.push_back(std::move(entry));
  }
  std::free(iter);
  return entries;
}

// libplist keeps only the last of a key given twice and refuses a byte-order mark, so XML is walked here.
Result<PlistEntries> parse_xml_plist_root(std::string_view content) {
  if (content.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return fail("property list too large");
  static std::once_flag init;
  std::call_once(init, [] { xmlInitParser(); });

  const std::unique_ptr<xmlDoc, XmlDocFree> doc(
      xmlReadMemory(content.data(), static_cast<int>(content.size()), nullptr, nullptr,
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (doc == nullptr) return fail("not well-formed XML");
  const xmlNode* plist = xmlDocGetRootElement(doc.get());
  if (plist == nullptr || !is_element(plist, "plist")) return fail("the root element is not <plist>");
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
