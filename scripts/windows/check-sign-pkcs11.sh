#!/usr/bin/env bash
# Signs a copy of a Windows program through PKCS#11 the way a studio with a hardware token would,
# with a throwaway SoftHSM token in a temporary folder standing in for the token, and verifies the
# signature. Needs softhsm2, libengine-pkcs11-openssl and osslsigncode (scripts/install.sh --windows).
#   scripts/windows/check-sign-pkcs11.sh [PE_FILE]   (default: Wine's notepad.exe)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
pe=${1:-/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/notepad.exe}
module=/usr/lib/softhsm/libsofthsm2.so
[[ -r $pe ]] || { echo "check-sign-pkcs11: no program to sign at $pe" >&2; exit 1; }
[[ -r $module ]] || { echo "check-sign-pkcs11: softhsm2 is not installed" >&2; exit 1; }
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
cd "$work"
openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=ZentrovaSigningCheck -days 2 \
  -addext extendedKeyUsage=codeSigning -keyout key.pem -out cert.pem 2>/dev/null
openssl pkcs8 -topk8 -nocrypt -in key.pem -out key8.pem
mkdir tokens
printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\n' "$work" >softhsm2.conf
export SOFTHSM2_CONF=$work/softhsm2.conf
pin=$(openssl rand -hex 4)
softhsm2-util --init-token --free --label codesign --pin "$pin" --so-pin "$(openssl rand -hex 4)" >/dev/null
softhsm2-util --import key8.pem --token codesign --label zentrova --id 01 --pin "$pin" >/dev/null
rm -f key.pem key8.pem # from here on the key exists only on the token
cp "$pe" program.exe
ZENTROVA_SIGN_PKCS11_MODULE=$module ZENTROVA_SIGN_PKCS11_KEY="pkcs11:token=codesign;object=zentrova;type=private" \
  ZENTROVA_SIGN_CERT=$work/cert.pem ZENTROVA_SIGN_PKCS11_PIN=$pin ZENTROVA_SIGN_PFX="" \
  "$root/scripts/windows/sign.sh" program.exe
osslsigncode verify -CAfile cert.pem -in program.exe >verify.log 2>&1 || { cat verify.log >&2; exit 1; }
grep -q "ZentrovaSigningCheck" verify.log || { cat verify.log >&2; echo "check-sign-pkcs11: wrong signer" >&2; exit 1; }
echo "check-sign-pkcs11: signed through PKCS#11 and verified"
