// A JSON Schema validator for the subset the board simulator's schemas use
// (boards/board.schema.json, tools/board_sim/summary.schema.json): type,
// enum, const, properties, required, additionalProperties,
// patternProperties, items, minItems, maxItems, minimum, maximum, minLength,
// maxLength, pattern, anyOf, oneOf and "$ref" to "#/$defs/NAME". Keywords
// apply to the instance types they are defined for, as in JSON Schema; a
// keyword outside the subset is an error, so a schema cannot seem to check
// what this validator ignores.
#pragma once

#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace schema_check {

using nlohmann::json;

// Walks a schema and an instance together, recursively, and collects problems as text instead of
// stopping at the first. Check starts the walk at the root with path "$"; Validate calls itself
// for references, array items, object members and alternatives, lengthening the path as it
// descends into the instance. Problems of the instance go into the caller's vector, while an
// unusable schema throws. The root schema stays available throughout because references are looked
// up in it, whatever subschema is being applied.
class Validator {
 public:
  explicit Validator(json Schema) : mRoot(std::move(Schema)) {}

  // The problems of Instance, each with its JSON path; empty when it is valid.
  std::vector<std::string> Check(const json &Instance) const {
    std::vector<std::string> Problems;
    Validate(mRoot, Instance, "$", Problems);
    return Problems;
  }

 private:
  // The stored form of a number decides: 3 is both "integer" and "number", 3.0 only "number". An
  // unknown type name throws, so a misspelt one is not mistaken for a mismatch.
  static bool IsType(const json &V, const std::string &Type) {
    if (Type == "object") return V.is_object();
    if (Type == "array") return V.is_array();
    if (Type == "string") return V.is_string();
    if (Type == "boolean") return V.is_boolean();
    if (Type == "null") return V.is_null();
    if (Type == "integer") return V.is_number_integer();
    if (Type == "number") return V.is_number();
    throw std::runtime_error("schema: unknown type " + Type);
  }

  // S must hold "$ref". "#/$defs/Pin" loses its 8-character prefix and "Pin" is looked up in the
  // root's "$defs"; at() throws if either is absent. The result refers into mRoot, so it lives as
  // long as the validator.
  const json &Resolve(const json &S) const {
    const std::string Ref = S["$ref"];
    const std::string Prefix = "#/$defs/";
    if (Ref.rfind(Prefix, 0) != 0) throw std::runtime_error("schema: unsupported $ref " + Ref);
    return mRoot.at("$defs").at(Ref.substr(Prefix.size()));
  }

  // Appends the problems of V to Out and never clears it; a call that adds nothing means V passed.
  void Validate(const json &SchemaIn, const json &V, const std::string &Path, std::vector<std::string> &Out) const {
    if (SchemaIn.is_object() && SchemaIn.contains("$ref")) {
      // The keywords beside a reference apply as well as the referenced ones.
      Validate(Resolve(SchemaIn), V, Path, Out);
      // The schema is const, so the reference is removed from a copy. Without the erase, the
      // second pass would enter this branch again and never end.
      json Rest = SchemaIn;
      Rest.erase("$ref");
      Validate(Rest, V, Path, Out);
      return;
    }
    const json &S = SchemaIn;
    // The boolean false is how "additionalProperties": false reports an extra member, as in
    // "$.foo: not allowed".
    if (S.is_boolean()) {
      if (!S.get<bool>()) Out.push_back(Path + ": not allowed");
      return;
    }
    // Some of these are accepted without being evaluated, such as "title" and "default"; "$defs"
    // is read only through Resolve. A newly supported keyword must be listed here as well as
    // handled below.
    static const std::set<std::string> kKnown = {"$schema",
                                                 "$id",
                                                 "$defs",
                                                 "title",
                                                 "description",
                                                 "type",
                                                 "enum",
                                                 "const",
                                                 "properties",
                                                 "required",
                                                 "additionalProperties",
                                                 "patternProperties",
                                                 "items",
                                                 "minItems",
                                                 "maxItems",
                                                 "minimum",
                                                 "maximum",
                                                 "minLength",
                                                 "maxLength",
                                                 "pattern",
                                                 "anyOf",
                                                 "oneOf",
                                                 "$ref",
                                                 "default",
                                                 "examples"};
    // Comes before the type check, so an unknown keyword throws even when the instance has the
    // wrong type.
    for (const auto &Item : S.items()) {
      if (kKnown.count(Item.key()) == 0) throw std::runtime_error("schema: keyword outside the subset: " + Item.key());
    }
    if (S.contains("type")) {
      const json &T = S["type"];
      bool Any = false;
      if (T.is_string()) {
        Any = IsType(V, T);
      } else {
        for (const auto &Each : T) Any = Any || IsType(V, Each);
      }
      if (!Any) {
        Out.push_back(Path + ": is not of type " + T.dump());
        // The remaining keywords of this schema are skipped, so a wrong type gives one message
        // here.
        return;
      }
    }
    if (S.contains("enum")) {
      bool Found = false;
      // The library compares numbers by value, so 1 in the list also accepts 1.0.
      for (const auto &E : S["enum"]) Found = Found || E == V;
      if (!Found) Out.push_back(Path + ": " + V.dump() + " is not one of " + S["enum"].dump());
    }
    if (S.contains("const") && S["const"] != V) Out.push_back(Path + ": is not " + S["const"].dump());
    // Both bounds are inclusive: a minimum of 3 accepts 3.
    if (V.is_number()) {
      if (S.contains("minimum") && V.get<double>() < S["minimum"].get<double>())
        Out.push_back(Path + ": below the minimum " + S["minimum"].dump());
      if (S.contains("maximum") && V.get<double>() > S["maximum"].get<double>())
        Out.push_back(Path + ": above the maximum " + S["maximum"].dump());
    }
    if (V.is_string()) {
      const std::string Text = V;
      if (S.contains("minLength") && Text.size() < S["minLength"].get<size_t>())
        Out.push_back(Path + ": shorter than " + S["minLength"].dump());
      if (S.contains("maxLength") && Text.size() > S["maxLength"].get<size_t>())
        Out.push_back(Path + ": longer than " + S["maxLength"].dump());
      // The search is unanchored: "P[0-9]" accepts "XP12", so a pattern for the whole text needs ^
      // and $.
      if (S.contains("pattern") && !std::regex_search(Text, std::regex(S["pattern"].get<std::string>())))
        Out.push_back(Path + ": " + V.dump() + " does not match " + S["pattern"].dump());
    }
    if (V.is_array()) {
      if (S.contains("minItems") && V.size() < S["minItems"].get<size_t>())
        Out.push_back(Path + ": fewer than " + S["minItems"].dump() + " items");
      if (S.contains("maxItems") && V.size() > S["maxItems"].get<size_t>())
        Out.push_back(Path + ": more than " + S["maxItems"].dump() + " items");
      if (S.contains("items")) {
        for (size_t I = 0; I < V.size(); I++) Validate(S["items"], V[I], Path + "[" + std::to_string(I) + "]", Out);
      }
    }
    if (V.is_object()) {
      if (S.contains("required")) {
        for (const auto &R : S["required"]) {
          // The path names the missing member, not the object that lacks it.
          if (!V.contains(R.get<std::string>())) Out.push_back(Path + "." + R.get<std::string>() + ": is required");
        }
      }
      for (const auto &Item : V.items()) {
        const std::string Where = Path + "." + Item.key();
        // Records that a keyword covers the member's name, whether or not its value passes. A name
        // found in "properties" is still tried against the patterns, and every schema that matches
        // applies.
        bool Matched = false;
        if (S.contains("properties") && S["properties"].contains(Item.key())) {
          Matched = true;
          Validate(S["properties"][Item.key()], Item.value(), Where, Out);
        }
        if (S.contains("patternProperties")) {
          for (const auto &P : S["patternProperties"].items()) {
            if (std::regex_search(Item.key(), std::regex(P.key()))) {
              Matched = true;
              Validate(P.value(), Item.value(), Where, Out);
            }
          }
        }
        // Reached only by names that neither "properties" nor a pattern covered.
        if (!Matched && S.contains("additionalProperties"))
          Validate(S["additionalProperties"], Item.value(), Where, Out);
      }
    }
    for (const char *Key : {"anyOf", "oneOf"}) {
      if (!S.contains(Key)) continue;
      size_t Passing = 0;
      std::vector<std::string> All;
      for (const auto &Sub : S[Key]) {
        // Each alternative gets its own list, so the failures of one that need not match stay out
        // of Out.
        std::vector<std::string> Each;
        Validate(Sub, V, Path, Each);
        Passing += Each.empty();
        All.insert(All.end(), Each.begin(), Each.end());
      }
      // With two of three alternatives passing, anyOf holds and oneOf fails.
      const bool Ok = std::string(Key) == "anyOf" ? Passing > 0 : Passing == 1;
      if (!Ok) {
        // Only the first collected problem is quoted. The list is empty when oneOf fails because
        // all of several alternatives passed, and front() must not be called then.
        Out.push_back(Path + ": matches " + std::to_string(Passing) + " of the " + Key + " alternatives" +
                      (All.empty() ? std::string() : " (" + All.front() + ")"));
      }
    }
  }

  // Not modified after construction, so one validator can check several instances.
  json mRoot;
};

}  // namespace schema_check
