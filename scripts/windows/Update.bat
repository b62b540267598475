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

if exist "%staging%\" goto staged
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
if exist "%staging%\%key%" goto present
call :say "not staged: %key%"
set /a failed+=1
exit /b 0
:present
for %%d in ("%key%") do if not exist "%%~dpd" md "%%~dpd" 2>nul
rem Copied beside the target and moved over it, so the target is never half-written. The move is
rem tried again for a while: a file still held open by the ending launcher (or a scanner) cannot be
rem replaced yet. Success is judged by the files themselves, which every cmd.exe (and Wine's) reports alike.
del /f /q "%key%.update" >nul 2>&1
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
del /f /q "%key%.update" 2>nul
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
