#!/usr/bin/env bash
# The launcher's whole job against local S3 and Cognito services, on one command.
#
#   scripts/demo.sh                 build, publish, start the launcher (a window when there is a display)
#   scripts/demo.sh --headless      the same job without a window: zentrova-sync and the stand-in client
#   scripts/demo.sh --self-update   publish a changed launcher first: it stages, restarts, comes back updated
#   scripts/demo.sh --fresh         forget the earlier installation (settings, game folder) before starting
#   scripts/demo.sh --windows       the Windows build under Wine (scripts/windows/): with --headless
#                                   zentrova-sync.exe and a Windows stand-in client, else Launcher.exe
#   scripts/demo.sh --cdn           both releases published with zentrova-publish and served through a
#                                   caching edge (nginx) in front of an origin: no access keys in
#                                   deployment.ini, only contentUrls, launcherContentUrls and the key
#
# Sign in as demo@zentrova.test with the password korvath-demo. Everything the demo makes lives in
# .demo/ (delete it to start over); a second run reuses the build, the generated client and what is
# already published. The services stop when the script ends.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
demo="$root/.demo"
build=${ZENTROVA_DEMO_BUILD:-$root/build} # ZENTROVA_DEMO_BUILD: an existing build folder of this tree

readonly demo_email="demo@zentrova.test"
readonly demo_password="korvath-demo"
readonly demo_user_id="4242"

readonly launcher_bucket="launcher-production"
readonly client_bucket="production-client"

headless=0
cdn=0
self_update=0
fresh=0
windows=0
launcher_name=Launcher     # Launcher.exe with --windows
update_script=Update.sh    # Update.bat with --windows

say() { printf '\033[1mdemo:\033[0m %s\n' "$*"; }
die() { printf 'demo: %s\n' "$*" >&2; exit 1; }

usage() {
  sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'
}

parse_args() {
  local arg
  for arg in "$@"; do
    case $arg in
      --headless) headless=1 ;;
      --self-update) self_update=1 ;;
      --fresh) fresh=1 ;;
      --windows) windows=1 ;;
      --cdn) cdn=1 ;;
      -h | --help) usage; exit 0 ;;
      *) usage >&2; die "unknown option: $arg" ;;
    esac
  done
  [[ -n ${DISPLAY:-} ]] || headless=1
  if ((windows)); then
    demo="$root/.demo/windows"
    launcher_name=Launcher.exe
    update_script=Update.bat
    export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  fi
}

# The synchronisation tool, under Wine for --windows (Linux paths reach Wine programs as Z: paths).
sync_run() {
  if ((windows)); then
    WINEPREFIX=$wine_prefix_console wine "$sync_tool" "$@"
  else
    "$sync_tool" "$@"
  fi
}

# Debian's awscli, never a version manager's shim that may sit earlier on PATH.
aws_local() { # endpoint, aws arguments...
  local endpoint=$1; shift
  AWS_ACCESS_KEY_ID=$aws_key_id AWS_SECRET_ACCESS_KEY=$aws_secret AWS_DEFAULT_REGION=eu-central-1 \
    AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null AWS_PAGER="" \
    /usr/bin/aws --endpoint-url "$endpoint" --output text "$@"
}
cognito() { aws_local "$cognito_url" cognito-idp "$@"; }

md5_of() { md5sum "$1" | cut -c1-32; }

# Copies only when the content differs, so the file keeps its time and is not uploaded again.
put_file() { # source target mode
  if [[ ! -f $2 || $(md5_of "$1") != $(md5_of "$2") ]]; then
    install -m "$3" "$1" "$2"
  fi
}

# Secrets and the deployment file are readable by their owner only.
write_private() { # file; content on standard input
  rm -f "$1"
  (umask 077 && cat >"$1")
}

# --- build -------------------------------------------------------------------------------------

install_and_build() {
  say "installing what is missing"
  "$root/scripts/install.sh"
  say "building into ${build#"$root"/}/ (RelWithDebInfo)"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j "$(nproc)" --target Launcher zentrova-manifest zentrova-sync zentrova-publish
  launcher_bin="$build/app/Launcher"
  manifest_tool="$build/tools/zentrova-manifest/zentrova-manifest"
  sync_tool="$build/tools/zentrova-sync/zentrova-sync"
  publish_tool="$build/tools/zentrova-publish/zentrova-publish"
  [[ -x $launcher_bin && -x $manifest_tool && -x $sync_tool && -x $publish_tool ]] || die "the build did not produce the launcher and its tools"
  if ((windows)); then
    local win_build=${ZENTROVA_DEMO_WIN_BUILD:-$root/build-win64}
    say "cross-building for Windows into ${win_build#"$root"/}/"
    "$root/scripts/install.sh" --windows
    # Only what the demo runs: the launcher and the synchronisation tool.
    ZENTROVA_BUILD_TARGETS="Launcher zentrova-sync" "$root/scripts/windows/build.sh" "$win_build"
    launcher_bin="$win_build/app/Launcher.exe"
    sync_tool="$win_build/tools/zentrova-sync/zentrova-sync.exe"
    wine_prefix_console=${ZENTROVA_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/zentrova-wine}
    WINEPREFIX=$wine_prefix_console "$root/scripts/windows/wineprefix.sh"
    standin_client="$demo/KorvathClient-windows.exe"
    mkdir -p "$demo"
    x86_64-w64-mingw32-gcc-posix -municode -O2 -static -o "$standin_client" "$root/scripts/demo/korvathclient.c"
  fi
}

# --- secrets of this demo installation ---------------------------------------------------------

# Made once per .demo folder and kept: the user pool holds the password digest made with this salt.
load_secrets() {
  local file="$demo/secrets.env"
  if [[ ! -f $file ]]; then
    write_private "$file" <<EOF
password_salt=$(openssl rand -base64 33)
token_cipher_key=$(od -An -N8 -tu8 /dev/urandom | tr -d ' ')
EOF
  fi
  chmod 600 "$file"
  # shellcheck disable=SC1090
  source "$file"
  password_digest=$(printf '%s' "$demo_password$password_salt" | md5sum | cut -c1-32)
}

# The key that signs both manifests, made once per .demo folder like the secrets. The private key stays
# with the publisher (here .demo/manifest-key.pem, owner-only); its public half goes into the deployment
# file, and from then on the launcher refuses a manifest that does not verify.
load_manifest_key() {
  manifest_key="$demo/manifest-key.pem"
  if [[ ! -f $manifest_key ]]; then
    say "making the manifest signing key"
    rm -f "$demo/manifest-key.pub"
    "$manifest_tool" keygen "$manifest_key" >"$demo/manifest-key.pub"
  fi
  [[ -s $demo/manifest-key.pub ]] || die "no public key beside $manifest_key (delete it to make a new pair)"
  manifest_public_key=$(<"$demo/manifest-key.pub")
  # Every publication gets a higher sequence number than the one before: the time in seconds.
  manifest_sequence=$(date +%s)
}

# --sign writes <manifest>.sig beside the manifest and adds each file's SHA-256.
publish_manifest() { # folder manifest
  "$manifest_tool" "$1" -o "$2" --sign "$manifest_key" --sequence "$manifest_sequence" --expires 30
}

# The release layout (content-named objects, a signed manifest, the signed pointer last) of a build
# folder, into the folder the origin serves. Objects already there stay.
publish_release() { # build-folder out-folder
  "$publish_tool" "$1" --out "$2" --key "$manifest_key" --sequence "$manifest_sequence" --expires 30
}

# --- publishing and services ------------------------------------------------------------------

# The launcher's folder holds the launcher executable and, unlisted, its deployment file; settings.ini
# and Logs appear at run time beside them and are not listed either. The bucket adds the update script,
# which the comparison leaves out, so the folder matches the manifest exactly and there is nothing to do.
prepare_launcher() {
  local installed="$demo/launcher" published="$demo/publish/launcher"
  mkdir -p "$installed" "$published"
  put_file "$launcher_bin" "$installed/$launcher_name" 755
  rm -rf "$installed/tmp_launcher" "$installed/$update_script"
  if ((windows)); then
    put_file "$root/scripts/windows/Update.bat" "$published/Update.bat" 644
  else
    put_file "$root/scripts/demo/Update.sh" "$published/Update.sh" 644
  fi
  if ((self_update)); then
    # A changed launcher: the same program with a trailer, which the loader ignores.
    install -m 755 "$launcher_bin" "$published/$launcher_name"
    printf '\nzentrova demo update %s\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)" >>"$published/$launcher_name"
    say "publishing a changed launcher (md5 $(md5_of "$published/$launcher_name"))"
  else
    put_file "$launcher_bin" "$published/$launcher_name" 755
  fi
  publish_manifest "$published" "$demo/publish/launcherHashes"
}

prepare_client() {
  say "generating the demo client (kept for later runs)"
  "$root/scripts/demo/make-client.sh" "$demo/publish/client"
  # On Windows the client is a Windows program: the stand-in built for it takes the script's place.
  if ((windows)); then put_file "$standin_client" "$demo/publish/client/KorvathClient.exe" 755; fi
  publish_manifest "$demo/publish/client" "$demo/publish/clientHashes"
  client_files=$(wc -l <"$demo/publish/clientHashes")
  client_mib=$(du -sm --apparent-size "$demo/publish/client" | cut -f1)
}

# Starts both services, publishes the two buckets (objects already there stay) and seeds the demo
# account; there is no maintenance bucket, so the game is open. The user pool holds the salted digest
# as the account's password, never the password itself: the launcher sends the same digest.
start_services() {
  say "starting the local S3 and Cognito services on 127.0.0.1; publishing $launcher_bucket and $client_bucket"
  trap stop_services EXIT
  trap 'exit 130' INT TERM
  local out
  out=$("$root/scripts/services.sh" start --dir "$demo/services" \
    --sync "$launcher_bucket" "$demo/publish/launcher" \
    --object "$launcher_bucket" launcherHashes "$demo/publish/launcherHashes" \
    --object "$launcher_bucket" launcherHashes.sig "$demo/publish/launcherHashes.sig" \
    --sync "$client_bucket" "$demo/publish/client" \
    --object "$client_bucket" clientHashes "$demo/publish/clientHashes" \
    --object "$client_bucket" clientHashes.sig "$demo/publish/clientHashes.sig" \
    --user "$demo_email" "$password_digest" "custom:is_privileged=1,custom:userId=$demo_user_id")
  eval "$out"
  s3_url=$S3_ENDPOINT
  cognito_url=$COGNITO_ENDPOINT
  s3_port=${s3_url##*:}
  aws_key_id=$S3_ACCESS_KEY_ID
  aws_secret=$S3_SECRET_KEY
  client_id=$COGNITO_CLIENT_ID
  say "S3 at $s3_url, Cognito at $cognito_url (user pool $COGNITO_POOL_ID)"
}

# One origin serving .demo/cdn (the client's release in client/, the launcher's in launcher/) and a
# caching edge in front of it; the launcher reads only the edge.
start_edge() {
  say "publishing both releases into .demo/cdn and starting a caching edge (nginx) in front of it"
  publish_release "$demo/publish/launcher" "$demo/cdn/launcher"
  publish_release "$demo/publish/client" "$demo/cdn/client"
  local out
  out=$("$root/scripts/services.sh" start-edge --origin "$demo/cdn" --dir "$demo/services")
  eval "$out"
  edge_url=${EDGE_URLS%%,*}
  say "origin at $ORIGIN_URL, edge at $edge_url"
}

stop_services() {
  local rc=$?
  "$root/scripts/services.sh" stop --dir "$demo/services" >/dev/null 2>&1 || true
  say "services stopped"
  return $rc
}

# --- deployment file ---------------------------------------------------------------------------

write_deployment() {
  local file="$demo/launcher/deployment.ini"
  if ((cdn)); then
    # No access keys: content comes from the edge, and the signatures vouch for it.
    write_private "$file" <<EOF
[Deployment]
cognitoId=$client_id
passwordSalt=$password_salt
tokenCipherKey=$token_cipher_key
connectivityProbeHost=${edge_url#http://}
siteUrl=http://127.0.0.1:$s3_port
discordInviteUrl=http://127.0.0.1:$s3_port
telegramChannelUrl=http://127.0.0.1:$s3_port
s3Endpoint=$s3_url
cognitoEndpoint=$cognito_url
manifestPublicKeys=$manifest_public_key
contentUrls=$edge_url/client
launcherContentUrls=$edge_url/launcher
EOF
    deployment_file=$file
    return
  fi
  write_private "$file" <<EOF
[Deployment]
cognitoId=$client_id
awsAccessKeyId=$aws_key_id
awsSecretKey=$aws_secret
passwordSalt=$password_salt
tokenCipherKey=$token_cipher_key
connectivityProbeHost=127.0.0.1:$s3_port
siteUrl=http://127.0.0.1:$s3_port
discordInviteUrl=http://127.0.0.1:$s3_port
telegramChannelUrl=http://127.0.0.1:$s3_port
s3Endpoint=$s3_url
cognitoEndpoint=$cognito_url
manifestPublicKeys=$manifest_public_key
EOF
  deployment_file=$file
}

# --- the run -----------------------------------------------------------------------------------

forget_installation() {
  say "forgetting the earlier installation"
  rm -rf "$demo/launcher/settings.ini" "$demo/launcher/Logs" "$demo/home"
}

# Processes that run the launcher of the demo folder (the restarted one after a self-update too).
launcher_pids() {
  local exe target="$demo/launcher/Launcher"
  for exe in /proc/[0-9]*/exe; do
    [[ $(readlink "$exe" 2>/dev/null || true) == "$target" ]] && echo "${exe//[^0-9]/}"
  done
  return 0
}

wait_for_launchers() {
  while [[ -n $(launcher_pids) ]]; do sleep 1; done
}

# The launcher runs with a home folder inside .demo, so the game folder it proposes (~/Games/zentrova)
# and the client's saved data stay in the demo's data folder; the display's authority stays reachable.
in_demo_home() {
  mkdir -p "$demo/home"
  HOME="$demo/home" XAUTHORITY="${XAUTHORITY:-$HOME/.Xauthority}" "$@"
}

run_window() {
  say "starting the launcher: sign in as $demo_email / $demo_password, pick a folder, install, PLAY"
  if ((windows)); then
    # A Wine prefix with the X11 driver (the test prefix has the null one); Wine keeps its own home.
    local prefix=${ZENTROVA_WINEPREFIX_DISPLAY:-${XDG_CACHE_HOME:-$HOME/.cache}/zentrova-wine-display}
    [[ -d $prefix ]] || WINEPREFIX=$prefix wineboot -i >/dev/null 2>&1
    (cd "$demo/launcher" && WINEPREFIX=$prefix wine ./Launcher.exe) || say "the launcher ended with exit code $?"
    return 0
  fi
  (cd "$demo/launcher" && in_demo_home ./Launcher) || say "the launcher ended with exit code $?"
  if ((self_update)); then
    # The launcher quit to let Update.sh replace it; the script starts it again once it is done
    # (the script stays beside the launcher for the next update).
    local waited=0
    until [[ -n $(launcher_pids) ]] || ((waited++ >= 350)); do sleep 0.2; done
    [[ -n $(launcher_pids) ]] || die "the update script did not start the launcher again (see $demo/launcher/Logs)"
    say "the launcher came back updated (md5 $(md5_of "$demo/launcher/Launcher")); waiting for it to end"
    wait_for_launchers
  fi
}

run_headless() {
  local game="$demo/home/Games/zentrova"
  say "no window: checking the launcher's own files (zentrova-sync launcher)"
  (cd "$demo/launcher" && sync_run launcher --deployment "$deployment_file")
  # The run leaves its copies of the manifest and its signature, and its folder lock, in the staging
  # folder; anything else there is an update.
  if [[ -n $(find "$demo/launcher/tmp_launcher" -type f ! -name "launcherHashes*" ! -name .zentrova.lock 2>/dev/null) ]]; then
    say "files were staged in tmp_launcher: running the update script as the launcher would"
    if ((windows)); then
      (cd "$demo/launcher" && cp tmp_launcher/Update.bat Update.bat \
        && WINEPREFIX=$wine_prefix_console wine cmd.exe /c Update.bat --no-restart)
    else
      (cd "$demo/launcher" && cp tmp_launcher/Update.sh Update.sh && sh Update.sh --no-restart)
    fi
    say "checking again after the update"
    (cd "$demo/launcher" && sync_run launcher --deployment "$deployment_file")
  fi

  say "signing in as $demo_email with the salted password digest"
  local access_token
  access_token=$(cognito initiate-auth --client-id "$client_id" --auth-flow USER_PASSWORD_AUTH \
    --auth-parameters USERNAME="$demo_email",PASSWORD="$password_digest" \
    --query AuthenticationResult.AccessToken)
  [[ -n $access_token && $access_token != None ]] || die "sign-in failed"
  local privileged
  privileged=$(cognito get-user --access-token "$access_token" \
    --query "UserAttributes[?Name=='custom:is_privileged'].Value" )
  say "signed in; early access (custom:is_privileged) = $privileged"

  say "installing the client into $game/Zentrova (zentrova-sync client)"
  mkdir -p "$game"
  sync_run client "$game" --deployment "$deployment_file"

  say "PLAY: starting KorvathClient.exe with --AuthToken="
  local session_token="$demo_email#${access_token:0:800}"
  # Objects carry no file modes: the downloaded client arrives without its executable bit.
  chmod +x "$game/Zentrova/KorvathClient.exe"
  if ((windows)); then
    (cd "$demo/launcher" && WINEPREFIX=$wine_prefix_console wine "$game/Zentrova/KorvathClient.exe" "--AuthToken=$session_token")
  else
    (cd "$demo/launcher" && "$game/Zentrova/KorvathClient.exe" "--AuthToken=$session_token")
  fi
  installed_folder="$game/Zentrova"
}

# --- the summary -------------------------------------------------------------------------------

# Every manifest line checked against the installed file; prints the number of files that differ.
count_mismatches() { # folder manifest
  local folder=$1 manifest=$2 bad=0 path digest
  while IFS= read -r line; do
    path=${line%% :: *}
    digest=${line#* :: }; digest=${digest%% :: *}
    [[ -f $folder/$path && $(md5_of "$folder/$path") == "$digest" ]] || bad=$((bad + 1))
  done <"$manifest"
  echo "$bad"
}

summary() {
  local report="$demo/KorvathClient-report.txt"
  echo
  say "summary"
  if [[ -z ${installed_folder:-} ]]; then
    local folder
    folder=$(sed -n 's/^GameFilesFolder=//p' "$demo/launcher/settings.ini" 2>/dev/null | tail -1 || true)
    [[ -n $folder ]] && installed_folder="$folder/Zentrova"
  fi
  echo "  launcher folder   $demo/launcher"
  printf '  launcher          %s (bucket: %s)\n' "$(md5_of "$demo/launcher/$launcher_name")" \
    "$(sed -n "s/^$launcher_name :: \\([0-9a-f]*\\) :: .*/\\1/p" "$demo/publish/launcherHashes")"
  if [[ -n ${installed_folder:-} && -d $installed_folder ]]; then
    local bad
    bad=$(count_mismatches "$installed_folder" "$demo/publish/clientHashes")
    echo "  client folder     $installed_folder"
    echo "  client files      $client_files listed, $bad differ from the bucket ($client_mib MiB published)"
    echo "  client version    $(cat "$installed_folder/version.txt" 2>/dev/null || echo '?')"
  else
    echo "  client folder     not installed"
  fi
  if [[ -f $report ]]; then
    local arg
    arg=$(sed -n 's/^argv\[1\]=//p' "$report")
    local token=${arg#--AuthToken=}
    echo "  client started    $(sed -n 's/^argc=//p' "$report") argument: --AuthToken=${token:0:48}..."
    echo "  session token     ${#token} characters (e-mail, '#', access token); full command line in $report"
  else
    local failure
    failure=$(find "$demo/launcher/Logs" -name '*.txt' -newer "$demo/.run-started" \
      -exec grep -h "Failed to start process:" {} + 2>/dev/null | tail -1 || true)
    echo "  client started    no${failure:+ (${failure##*Failed to start process: })}"
  fi
  echo "  demo account      $demo_email / $demo_password"
}

main() {
  parse_args "$@"
  mkdir -p "$demo"
  install_and_build
  load_secrets
  load_manifest_key
  if ((fresh)); then forget_installation; fi
  rm -f "$demo/KorvathClient-report.txt"
  touch "$demo/.run-started"
  prepare_launcher
  prepare_client
  start_services
  if ((cdn)); then start_edge; fi
  write_deployment
  export KORVATH_STANDIN_REPORT="$demo/KorvathClient-report.txt"
  if ((headless)); then
    run_headless
  else
    run_window
  fi
  summary
}

main "$@"
