#!/usr/bin/env bash
# Authenticode-signs Windows programs in place with osslsigncode (SHA-256), when a key is given:
# either a PKCS#12 file
#   ZENTROVA_SIGN_PFX             a PKCS#12 file holding the code-signing key and its certificate chain
#   ZENTROVA_SIGN_PFX_PASSWORD    its password (handed over through a pipe, never on a command line)
# or a key on a hardware token or HSM, through PKCS#11
#   ZENTROVA_SIGN_PKCS11_MODULE   the token's PKCS#11 module (e.g. /usr/lib/x86_64-linux-gnu/opensc-pkcs11.so)
#   ZENTROVA_SIGN_PKCS11_KEY      the key's PKCS#11 URI (e.g. "pkcs11:token=codesign;object=zentrova;type=private")
#   ZENTROVA_SIGN_CERT            the certificate and its chain (PEM or DER), since the token holds only the key
#   ZENTROVA_SIGN_PKCS11_PIN      the token's PIN, when it asks for one (through a pipe, like the password)
#   ZENTROVA_SIGN_PKCS11_ENGINE   OpenSSL's pkcs11 engine, when it is not where osslsigncode looks
#                                 (Debian's libengine-pkcs11-openssl: /usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so)
# and for both
#   ZENTROVA_SIGN_TIMESTAMP_URL   an RFC 3161 time-stamping server, used only when given: a time-stamped
#                                 signature stays valid after the certificate expires
# Without either key the files stay as they are and one line says so.
#   scripts/windows/sign.sh FILE...
set -euo pipefail
key=() secret=""
if [[ -n ${ZENTROVA_SIGN_PKCS11_MODULE:-} || -n ${ZENTROVA_SIGN_PKCS11_KEY:-} ]]; then
  [[ -n ${ZENTROVA_SIGN_PKCS11_MODULE:-} && -n ${ZENTROVA_SIGN_PKCS11_KEY:-} && -n ${ZENTROVA_SIGN_CERT:-} ]] || {
    echo "sign: PKCS#11 signing needs ZENTROVA_SIGN_PKCS11_MODULE, ZENTROVA_SIGN_PKCS11_KEY and ZENTROVA_SIGN_CERT" >&2
    exit 1
  }
  [[ -r $ZENTROVA_SIGN_PKCS11_MODULE ]] || { echo "sign: cannot read $ZENTROVA_SIGN_PKCS11_MODULE" >&2; exit 1; }
  [[ -r $ZENTROVA_SIGN_CERT ]] || { echo "sign: cannot read $ZENTROVA_SIGN_CERT" >&2; exit 1; }
  [[ -n ${ZENTROVA_SIGN_PKCS11_ENGINE:-} ]] && key+=(-pkcs11engine "$ZENTROVA_SIGN_PKCS11_ENGINE")
  key+=(-pkcs11module "$ZENTROVA_SIGN_PKCS11_MODULE" -key "$ZENTROVA_SIGN_PKCS11_KEY" -certs "$ZENTROVA_SIGN_CERT")
  secret=${ZENTROVA_SIGN_PKCS11_PIN:-}
  what="PKCS#11 key"
elif [[ -n ${ZENTROVA_SIGN_PFX:-} ]]; then
  [[ -r $ZENTROVA_SIGN_PFX ]] || { echo "sign: cannot read $ZENTROVA_SIGN_PFX" >&2; exit 1; }
  key=(-pkcs12 "$ZENTROVA_SIGN_PFX")
  secret=${ZENTROVA_SIGN_PFX_PASSWORD:-}
  what="PKCS#12 file"
else
  echo "sign: no certificate (ZENTROVA_SIGN_PFX or ZENTROVA_SIGN_PKCS11_*), $# program(s) left unsigned" >&2
  exit 0
fi
timestamp=()
[[ -n ${ZENTROVA_SIGN_TIMESTAMP_URL:-} ]] && timestamp=(-ts "$ZENTROVA_SIGN_TIMESTAMP_URL")
for f in "$@"; do
  rm -f "$f.signed"
  if ! osslsigncode sign "${key[@]}" -readpass <(printf '%s' "$secret") \
      -h sha256 -n "Zentrova Launcher" ${timestamp[@]+"${timestamp[@]}"} -in "$f" -out "$f.signed" >"$f.signlog" 2>&1; then
    cat "$f.signlog" >&2; rm -f "$f.signed" "$f.signlog"
    echo "sign: signing $f with the $what failed" >&2; exit 1
  fi
  rm -f "$f.signlog"
  mv -f "$f.signed" "$f"
done
echo "sign: $# program(s) signed with the $what"
