@echo off
rem Starts torvane in its own folder, where its INI files, logs and data are.
cd /d "%~dp0"
torvane.exe %*
