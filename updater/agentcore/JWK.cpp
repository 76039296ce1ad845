/*
 * Holds a key's fields as name and text pairs, and orders keys by comparing them field by field.
 * Get returns an empty string for an absent field, so the ordering treats absent and empty alike.
 */
#include "agentcore/JWK.h"

namespace Quorix {

const std::array<const char*, 4> JWK::fieldSet = {"kty", "alg", "n", "e"};

std::string JWK::Get(const char* name) const {
    auto it = fields_.find(name);
    return it == fields_.end() ? std::string() : it->second;
}

std::string JWK::ToString() const {
    std::string text = "{\n";
    for (const auto& [name, value] : fields_) {
        text += "\"" + name + "\" : \"" + value + "\"\n";
    }
    text += "}";
    return text;
}

bool JWK::Validate() const {
    // Looks at names only: an unknown name fails, while missing fields and odd values pass.
    for (const auto& [name, value] : fields_) {
        bool known = false;
        for (const char* field : fieldSet) {
            known = known || name == field;
        }
        if (!known) {
            return false;
        }
    }
    return true;
}

bool JWK::Cmp::operator()(const JWK& a, const JWK& b) const {
    for (const char* field : fieldSet) {
        std::string left = a.Get(field);
        std::string right = b.Get(field);
        if (left != right) {
            // The first differing field decides, in fieldSet order, and larger text sorts first:
            // "kty" of "RSA" comes before "EC".
            return right < left;
        }
    }
    return false;
}

bool JWK::Cmp::operator()(const std::shared_ptr<const JWK>& a, const std::shared_ptr<const JWK>& b) const {
    if (!a || !b) {
        return false;
    }
    return (*this)(*a, *b);
}

}  // namespace Quorix
