; The per-user installer of the Zentrova launcher, made by scripts/windows/package.sh with makensis.
; It needs no administrator: the launcher goes to the player's own %LOCALAPPDATA%\Programs, where it
; can replace its own files when it updates itself. makensis is given:
;   -DVERSION=0.3.10 -DSOURCE=<staged package folder> -DOUTFILE=<setup.exe> -DICON=<app.ico>
;   -DFILES=<install list> -DUNFILES=<uninstall list> -DSIZE_KB=<size of the installed files>
;   -DSIGN_COMMAND=<signing script>   (optional: signs the uninstaller before it is packed)
; Silent: "setup.exe /S [/NODESKTOP] [/D=folder]" and "Uninstall.exe /S [/REMOVEDATA]".
Unicode true
; Debian's nsis ships the 64-bit stubs; a 32-bit installer would also need the 32-bit Wine to test.
Target amd64-unicode

!ifndef VERSION | SOURCE | OUTFILE | ICON | FILES | UNFILES | SIZE_KB
  !error "installer.nsi is made by scripts/windows/package.sh"
!endif

!include MUI2.nsh
!include FileFunc.nsh
!include LogicLib.nsh

!define PRODUCT "Zentrova Launcher"
!define PUBLISHER "Zentrova Games"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\ZentrovaLauncher"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
SetCompressor /SOLID lzma
ManifestDPIAware true
ManifestLongPathAware true
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} setup"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "${PUBLISHER}"

!ifdef SIGN_COMMAND
  ; The uninstaller is written by the installer on the player's machine: it is signed here, before
  ; it is packed, so that what lands in the folder carries the same signature as the rest.
  !uninstfinalize '"${SIGN_COMMAND}" "%1"' = 0
!endif

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT}"
!define MUI_FINISHPAGE_RUN_FUNCTION StartLauncher
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Section "${PRODUCT}" SecLauncher
  SectionIn RO
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  !include "${FILES}"
  ; The deployment values may have been filled in beside an earlier install: an update keeps them.
  SetOutPath "$INSTDIR"
  SetOverwrite off
  File "${SOURCE}/deployment.ini"
  SetOverwrite on
  WriteUninstaller "$INSTDIR\Uninstall.exe"

  ; The launcher writes its Logs folder in its working folder: the shortcuts start it in its own.
  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\Launcher.exe" "" "$INSTDIR\Launcher.exe" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Launcher.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" ${SIZE_KB}
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Desktop shortcut" SecDesktop
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  CreateShortCut "$DESKTOP\${PRODUCT}.lnk" "$INSTDIR\Launcher.exe" "" "$INSTDIR\Launcher.exe" 0
SectionEnd

Function .onInit
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/NODESKTOP" $R1
  ${IfNot} ${Errors}
    SectionSetFlags ${SecDesktop} 0
  ${EndIf}
FunctionEnd

Function StartLauncher
  SetOutPath "$INSTDIR"
  Exec '"$INSTDIR\Launcher.exe"'
FunctionEnd

; The uninstaller removes exactly the files this installer put down, the launcher's own working files
; (the update staging folder, the update script and its log), the shortcuts and the uninstall entry.
; The player's data stays unless the player asks for it to go: settings.ini (sign-in, game folder),
; the Logs folder, the caches under %LOCALAPPDATA%\Zentrova and the game client.
Section "un.${PRODUCT}" SecUnLauncher
  SectionIn RO
  SetShellVarContext current
  !include "${UNFILES}"
  Delete "$INSTDIR\update.log"
  RMDir /r "$INSTDIR\tmp_launcher"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$DESKTOP\${PRODUCT}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  Delete "$INSTDIR\Uninstall.exe"
SectionEnd

Section /o "un.Game files and my data" SecUnData
  SetShellVarContext current
  ; The game client lives in a "Zentrova" folder inside the folder the player chose; only that one
  ; goes, and the chosen folder too when nothing else is left in it. A value the launcher stored in
  ; an escaped form names no folder here, and then nothing is removed.
  ReadINIStr $0 "$INSTDIR\settings.ini" "General" "GameFilesFolder"
  ; Qt stores the folder with forward slashes; NSIS's recursive delete walks backslashed paths.
  Push $0
  Call un.Backslashes
  Pop $0
  ${If} $0 != ""
    StrCpy $1 $0 1 1
    ${If} $1 == ":"
      RMDir /r "$0\Zentrova"
      RMDir "$0"
    ${EndIf}
  ${EndIf}
  Delete "$INSTDIR\settings.ini"
  RMDir /r "$INSTDIR\Logs"
  ; Manifest and digest caches, sequence records and the data-protection key (Qt's generic data and
  ; configuration locations are both %LOCALAPPDATA% on Windows), and the unsent analytics events.
  RMDir /r "$LOCALAPPDATA\Zentrova"
  Delete "$APPDATA\Launcher\analytics_events.json"
  RMDir "$APPDATA\Launcher"
SectionEnd

Section "-un.Folder"
  ; Never /r: the player may have chosen a folder that holds other things.
  RMDir "$INSTDIR"
SectionEnd

; Replaces every "/" by "\" in the string on top of the stack.
Function un.Backslashes
  Exch $R0
  Push $R1
  Push $R2
  Push $R3
  StrCpy $R1 ""
  StrCpy $R2 0
  ${Do}
    StrCpy $R3 $R0 1 $R2
    ${IfThen} $R3 == "" ${|} ${ExitDo} ${|}
    ${IfThen} $R3 == "/" ${|} StrCpy $R3 "\" ${|}
    StrCpy $R1 "$R1$R3"
    IntOp $R2 $R2 + 1
  ${Loop}
  StrCpy $R0 $R1
  Pop $R3
  Pop $R2
  Pop $R1
  Exch $R0
FunctionEnd

Function un.onInit
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/REMOVEDATA" $R1
  ${IfNot} ${Errors}
    SectionSetFlags ${SecUnData} ${SF_SELECTED}
  ${EndIf}
FunctionEnd
