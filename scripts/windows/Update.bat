@echo off
rem The launcher's self-update script, deployed with the launcher's own files. The launcher stages
rem the files that differ from its bucket in tmp_launcher, copies this script beside itself, starts
rem it with "cmd.exe /c Update.bat" and quits; the script waits until Launcher.exe has ended, puts
rem the staged files in place, removes the staging folder, and starts Launcher.exe again.
rem   Update.bat               replace and restart
rem   Update.bat --no-restart  replace only
rem Installed are the files tmp_launcher\.zentrova-update-list names (after its header line
rem "zentrova-update-list 1", one "/"-separated key a line, written by the launcher from its verified manifest); without that list, every staged file except
rem the manifest, its signature and the launcher's own working files. Each step leaves a line in
rem update.log beside the launcher.
setlocal EnableExtensions DisableDelayedExpansion
rem Plain %-expansion inside subroutines and goto instead of blocks: what every cmd.exe (and Wine's)
rem reads the same way.
cd /d "%~dp0"
set "staging=tmp_launcher"
set "launcher=Launcher.exe"
set "list=tmp_launcher\.zentrova-update-list"
set "log=update.log"
set "restart=1"
if /i "%~1"=="--no-restart" set "restart=0"

rem Links are refused as the launcher refuses them: nothing planted in this folder (a symbolic link,
rem a junction, another name of a file elsewhere) may carry a write there. The log starts afresh
rem each update, so a link or another name planted at its name is taken away, never appended to.
call :removeName "%log%"
call :say "waiting for %launcher% to end"
rem A running executable cannot be opened for writing; try (at most about 30 s) until it can.
set /a tries=0
:wait
if not exist "%launcher%" goto waited
(>>"%launcher%" call ) 2>nul && goto waited
set /a tries+=1
if %tries% geq 30 goto stillRunning
rem One second: the second echo of ping waits a second (timeout.exe refuses a redirected input).
ping -n 2 127.0.0.1 >nul 2>&1
goto wait
:stillRunning
call :say "%launcher% is still running; nothing replaced"
exit /b 1
:waited

call :attributesOf "%staging%"
if not "%attr:l=%"=="%attr%" goto notStaged
if exist "%staging%\" goto staged
:notStaged
call :say "nothing staged in %staging%"
exit /b 1
:staged

set /a count=0
set /a failed=0
if not exist "%list%" goto everyStagedFile
for /f "usebackq delims=" %%k in ("%list%") do call :install "%%k"
goto installed
:everyStagedFile
for /r "%staging%" %%f in (*) do call :installStaged "%%~ff"
:installed
call :say "%count% file(s) updated, %failed% failed"

rem The script stays: the launcher puts a newly staged script in its place, and a release whose
rem manifest does not list the script runs this one again.
rd /s /q "%staging%" 2>nul
if not "%restart%"=="1" goto done
if not exist "%launcher%" goto done
call :say "starting %launcher% again"
start "" "%launcher%"
:done
exit /b 0

rem A staged file by its full path: its key is what follows the staging folder.
:installStaged
set "full=%~1"
call :install "%%full:*\%staging%\=%%"
exit /b 0

:install
set "key=%~1"
if "%key%"=="" exit /b 0
rem The list's first line says what it is, and names no file.
if "%key%"=="zentrova-update-list 1" exit /b 0
set "key=%key:/=\%"
for %%n in ("%key%") do set "name=%%~nxn"
if /i "%name%"=="launcherHashes" exit /b 0
if /i "%name%"=="launcherHashes.sig" exit /b 0
if /i "%name%"=="Update.bat" exit /b 0
if /i "%name%"==".zentrova.lock" exit /b 0
if /i "%name:~0,10%"==".zentrova-" exit /b 0
if /i "%name:~-14%"==".zentrova-part" exit /b 0
call :linkOnWay "%staging%" "%key%"
if defined way goto notStagedFile
call :attributesOf "%staging%\%key%"
if not "%attr:l=%"=="%attr%" goto notStagedFile
if exist "%staging%\%key%" goto present
:notStagedFile
call :say "not staged: %key%"
set /a failed+=1
exit /b 0
:present
rem A folder on the target's way that is a link or junction would take the file elsewhere.
call :linkOnWay "." "%key%"
if not defined way goto noLinkOnWay
call :say "refused %key%: %way% is a link or junction"
set /a failed+=1
exit /b 0
:noLinkOnWay
for %%d in ("%key%") do if not exist "%%~dpd" md "%%~dpd" 2>nul
rem A link at the target's name is taken away as itself (the move would follow a link to a folder);
rem a real folder there is not a file to replace.
call :attributesOf "%key%"
if not "%attr:l=%"=="%attr%" call :removeName "%key%"
call :attributesOf "%key%"
if not "%attr:d=%"=="%attr%" goto notReplaced
rem Copied beside the target and moved over it, so the target is never half-written. The move is
rem tried again for a while: a file still held open by the ending launcher (or a scanner) cannot be
rem replaced yet. Success is judged by the files themselves, which every cmd.exe (and Wine's) reports alike.
rem Whatever is at the copy's name goes first, as itself: a file or another name of one with del, a
rem link or junction to a folder with rd (del would empty the folder it leads to); the copy is then
rem a new file.
call :removeName "%key%.update"
if exist "%key%.update" goto notReplaced
copy /y /b "%staging%\%key%" "%key%.update" >nul 2>&1
if not exist "%key%.update" goto notReplaced
set /a moves=0
:move
move /y "%key%.update" "%key%" >nul 2>&1
if not exist "%key%.update" goto replaced
set /a moves+=1
if %moves% geq 30 goto notReplaced
ping -n 2 127.0.0.1 >nul 2>&1
goto move
:notReplaced
call :removeName "%key%.update"
call :say "could not replace %key%"
set /a failed+=1
exit /b 0
:replaced
call :say "replaced %key%"
set /a count+=1
exit /b 0

:say
>>"%log%" echo %DATE% %TIME% Update.bat: %~1
exit /b 0

rem attr: "-" and the attributes of %1 (%~a: letters such as d for a folder, l for a link, junction or
rem other reparse point), just "-" when nothing is there.
:attributesOf
set "attr=-"
for %%p in ("%~1") do set "attr=-%%~ap"
exit /b 0

rem Removes the name %1 itself, never what it leads to: a link or junction to a folder with rd, which
rem takes the link away and leaves the folder's files; a file, a link to one or another name of one
rem with del. A real folder stays.
:removeName
call :attributesOf "%~1"
if "%attr%"=="-" exit /b 0
if "%attr:d=%"=="%attr%" goto removeFileName
if "%attr:l=%"=="%attr%" exit /b 0
rd "%~1" >nul 2>&1
exit /b 0
:removeFileName
del /f /q "%~1" >nul 2>&1
exit /b 0

rem way: the first folder level of the relative key %2 below the folder %1 that is a link, junction
rem or other reparse point (the key's last level, the file itself, is not counted); empty if none.
:linkOnWay
set "way="
set "walked=%~1"
set "rest=%~2"
:nextLevel
if "%rest%"=="" exit /b 0
set "part="
for /f "tokens=1* delims=\" %%a in ("%rest%") do (set "part=%%a" & set "rest=%%b")
rem A line for /f passes over (one that starts with ";") names no level.
if "%part%"=="" exit /b 0
if "%rest%"=="" exit /b 0
set "walked=%walked%\%part%"
call :attributesOf "%walked%"
if not "%attr:l=%"=="%attr%" set "way=%walked%"
if defined way exit /b 0
goto nextLevel
