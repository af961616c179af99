/*
 * Renders a tree of collection objects as JSON text. ObjectJson finds out what an object is by
 * asking for one interface after another, and ValueJson converts a single entry by its type tag;
 * the two call each other for nested objects, with the depth passed along. Server and proxy
 * passwords are replaced by a mark. Every interface obtained on the way is a counted reference
 * that is released once its text is built.
 */
#include "standins/tfx/collectionjson.h"

#include <cstdio>

#include "standins/tfx/serverobjects.h"
#include "standins/tfx/session.h"

namespace tfxstandin {

std::string JsonQuote(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

namespace {

// Shows whether a password is present without revealing it: "(set)" for a non-empty one, an empty
// string for null or empty.
std::string SecretMark(const char* text) { return JsonQuote(text && *text ? "(set)" : ""); }

std::string ObjectJson(cx::IKorBase* object, int depth);

std::string ValueJson(cx::IValueCollection* c, unsigned key, int depth) {
  switch (c->GetValueType(key)) {
    case cx::IValueCollection::eBoolValue: {
      bool v = false;
      c->GetValue(key, v);
      return v ? "true" : "false";
    }
    case cx::IValueCollection::eUInt32Value: {
      unsigned v = 0;
      c->GetValue(key, v);
      return std::to_string(v);
    }
    case cx::IValueCollection::eInt32Value: {
      int v = 0;
      c->GetValue(key, v);
      return std::to_string(v);
    }
    case cx::IValueCollection::eGuidValue: {
      _KORCXGUID v{};
      c->GetValue(key, v);
      return JsonQuote(MonikerOf(v));
    }
    case cx::IValueCollection::eStringValue: {
      // The first call passes size 0 just to learn the length, the second fetches the text. The
      // extra byte leaves room for a terminator, and c_str() ends the result at the first NUL.
      unsigned needed = 0;
      char probe[1];
      c->GetValue(key, probe, 0, needed);
      std::string text(needed + 1, '\0');
      c->GetValue(key, text.data(), static_cast<unsigned>(text.size()));
      return JsonQuote(text.c_str());
    }
    case cx::IValueCollection::eInterfaceValue: {
      cx::IKorBase* object = nullptr;
      if (!c->GetValue(key, object) || !object) return "null";
      std::string out = ObjectJson(object, depth + 1);
      // Balances the reference received from GetValue; the text in out no longer depends on the
      // object.
      object->Release();
      return out;
    }
    default:
      return JsonQuote("(type " + std::to_string(c->GetValueType(key)) + ")");
  }
}

// Returns null when the object lacks the interface; otherwise the caller holds a new reference and
// must release it.
template <class I>
I* As(cx::IKorBase* object, const _KORCXGUID& iid) {
  I* out = nullptr;
  object->QueryInterface(iid, reinterpret_cast<void**>(&out));
  return out;
}

std::string ObjectJson(cx::IKorBase* object, int depth) {
  // Bounds the recursion, so a collection that contains itself still ends: depths 0 to 8 are
  // rendered, and an object at depth 9 becomes null.
  if (depth > 8) return "null";
  std::string out;
  if (auto* s = As<cx::IString>(object, cx::IID_String)) {
    out = JsonQuote(TextOf(s));
    s->Release();
  } else if (auto* list = As<cx::IIndexValueCollection>(object, cx::IID_IndexValueCollection)) {
    out = "[";
    for (unsigned i = 0; i < list->GetCount(); ++i) out += (i ? "," : "") + ValueJson(list, i, depth);
    out += "]";
    list->Release();
  } else if (auto* server = As<tfx::IServer>(object, tfx::IID_Server)) {
    // The password is read from the live interface rather than from the fields, so the Release has
    // to come after the text is built.
    ServerFields f = ReadServer(server);
    out = "{\"id\":" + JsonQuote(MonikerOf(f.id)) + ",\"flag\":" + (f.flag ? "true" : "false") +
          ",\"host\":" + JsonQuote(f.host) + ",\"protocol\":" + std::to_string(f.protocol) +
          ",\"port\":" + std::to_string(f.port) + ",\"path\":" + JsonQuote(f.path) + ",\"user\":" + JsonQuote(f.user) +
          ",\"password\":" + SecretMark(server->GetPassword()) + "}";
    server->Release();
  } else if (auto* proxy = As<tfx::IProxy>(object, tfx::IID_Proxy)) {
    ProxyFields f = ReadProxy(proxy);
    out = "{\"id\":" + JsonQuote(MonikerOf(f.id)) + ",\"host\":" + JsonQuote(f.host) +
          ",\"port\":" + std::to_string(f.port) + ",\"user\":" + JsonQuote(f.user) +
          ",\"password\":" + SecretMark(proxy->GetPassword()) + "}";
    proxy->Release();
  } else if (auto* kvc = As<cx::IKeyValueCollection>(object, cx::IID_KeyValueCollection)) {
    out = "{";
    for (unsigned i = 0; i < kvc->GetCount(); ++i) {
      unsigned key = 0;
      if (!kvc->GetKeyAtIndex(i, key)) continue;
      // The comma depends on what has been written, not on i, because skipped keys may leave
      // nothing before a later entry. JSON needs string keys, so key 5 is written as "5".
      out += (out.size() > 1 ? "," : "") + JsonQuote(std::to_string(key)) + ":" + ValueJson(kvc, key, depth);
    }
    out += "}";
    kvc->Release();
  } else {
    out = JsonQuote("(object)");
  }
  return out;
}

}  // namespace

std::string CollectionJson(cx::IKeyValueCollection* collection) {
  return collection ? ObjectJson(collection, 0) : "null";
}

}  // namespace tfxstandin
