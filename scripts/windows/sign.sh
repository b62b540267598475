#!/usr/bin/env bash
# Authenticode-signs Windows programs in place with osslsigncode (SHA-256), when a certificate is given:
#   ZENTROVA_SIGN_PFX             a PKCS#12 file holding the code-signing key and its certificate chain
#   ZENTROVA_SIGN_PFX_PASSWORD    its password (handed over through a pipe, never on a command line)
#   ZENTROVA_SIGN_TIMESTAMP_URL   an RFC 3161 time-stamping server, used only when given: a time-stamped
#                                 signature stays valid after the certificate expires
# Without ZENTROVA_SIGN_PFX the files stay as they are and one line says so.
#   scripts/windows/sign.sh FILE...
set -euo pipefail
if [[ -z ${ZENTROVA_SIGN_PFX:-} ]]; then
  echo "sign: no certificate (ZENTROVA_SIGN_PFX), $# program(s) left unsigned" >&2
  exit 0
fi
[[ -r $ZENTROVA_SIGN_PFX ]] || { echo "sign: cannot read $ZENTROVA_SIGN_PFX" >&2; exit 1; }
timestamp=()
[[ -n ${ZENTROVA_SIGN_TIMESTAMP_URL:-} ]] && timestamp=(-ts "$ZENTROVA_SIGN_TIMESTAMP_URL")
for f in "$@"; do
  rm -f "$f.signed"
  if ! osslsigncode sign -pkcs12 "$ZENTROVA_SIGN_PFX" -readpass <(printf '%s' "${ZENTROVA_SIGN_PFX_PASSWORD:-}") \
      -h sha256 -n "Zentrova Launcher" ${timestamp[@]+"${timestamp[@]}"} -in "$f" -out "$f.signed" >"$f.signlog" 2>&1; then
    cat "$f.signlog" >&2; rm -f "$f.signed" "$f.signlog"
    echo "sign: signing $f failed" >&2; exit 1
  fi
  rm -f "$f.signlog"
  mv -f "$f.signed" "$f"
done
echo "sign: $# program(s) signed"
