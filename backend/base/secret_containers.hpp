// Secrets held by a container rather than written "name=value": XML elements and attributes,
// JSON web keys, names whose letters are escaped, cookie files, signature headers, .netrc and
// list entries. Each scanner and rule costs time linear in the text. Pure functions;
// thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/sensitive_text.hpp"
#include "base/text_rules.hpp"

namespace vosketra::secret_containers {

// `text` with the content of every XML element whose name means a secret ("<password>…",
// "<ns:AccessToken>…", an RSA key's private members "<D>", "<P>", "<Q>", "<DP>", "<DQ>",
// "<InverseQ>" holding base64) replaced by "[已隐藏]", the content of an element, of its "<value>"
// child or the value attribute of a tag that another attribute names as a secret ("<add
// key=\"DbPassword\" value=\"…\"/>", "<string name=\"api_key\">…</string>"), and the value of an
// attribute whose own name means a secret. Tags escaped as "&lt;…&gt;" too; content may run
// over lines.
std::string hide_xml_secrets(std::string_view text);

// `text` with the private members of every JSON web key ("d", "p", "q", "dp", "dq", "qi" of an
// RSA or EC key, "k" of a symmetric one) hidden, in objects that say "kty", quotes escaped at
// any depth.
std::string hide_jwk_private_members(std::string_view text);

// `text` with every name whose letters are partly escaped ("\u0070assword", "&#x70;assword",
// "pass%77ord", "api%5Fkey") written plainly when the name, read plainly, means a secret, so the
// rules of names find it; every other text stays as it is.
std::string decode_escaped_names(std::string_view text);

// A name and value given as a list entry's two lines ("- name: CLIENT_SECRET" then
// "  value: …"): the value hidden when the name means a secret.
text_rules::TextRule name_then_value_rule();

// The rules of secrets whose container tells them, to run before any name is read, in order:
// decode_escaped_names, hide_xml_secrets, hide_jwk_private_members, the value (not the name) of
// a Netscape cookies.txt line, a signature header whole ("Stripe-Signature: t=…,v1=…") and a
// bare signature's "v1=" parts, .netrc's password on a "machine" line or an indented line of
// its own, name_then_value_rule, and an account's password written "user / password" after a
// word for an account ("后台 admin / …") when it has a generated secret's shape. A signature
// header shows its name as `shown` says.
std::vector<text_rules::TextRule> container_rules(sensitive_text::SecretShown shown);

}  // namespace vosketra::secret_containers
