; Dropwell Send installer: puts the plug-in and its button icon into the
; Plugins folder of the drawing program's folder that the user picks.
;
; makensis /DCPG=path/DropwellSend.cpg /DICON=path/DwlApp.ico
;          /DOUTFILE=path/setup.exe /DARCH=x86|x64 [/DVERSION=1.2.2] installer.nsi
;
; Silent: setup.exe /S /D=C:\path\to\Draw   (/D last, unquoted)
; Uninstall silently and wait for it:
;   DropwellSend-uninstall.exe /S _?=C:\path\to\Draw\Plugins

Unicode true

!macro RequireDefine NAME
  !ifndef ${NAME}
    !error "Define ${NAME}: makensis /DCPG=... /DICON=... /DOUTFILE=... /DARCH=x86|x64"
  !endif
!macroend
!insertmacro RequireDefine CPG
!insertmacro RequireDefine ICON
!insertmacro RequireDefine OUTFILE
!insertmacro RequireDefine ARCH
!ifndef VERSION
  !define VERSION "1.2.2"
!endif

!if "${ARCH}" == "x64"
  ; A 64-bit plug-in needs a 64-bit host, so the installer may be 64-bit too.
  Target amd64-unicode
  InstallDir "$PROGRAMFILES64\Corel\CorelDRAW Graphics Suite\Draw"
!else if "${ARCH}" == "x86"
  Target x86-unicode
  InstallDir "$PROGRAMFILES\Corel\CorelDRAW Graphics Suite\Draw"
!else
  !error "ARCH must be x86 or x64, not ${ARCH}."
!endif

!define PLUGIN_FILE "DropwellSend.cpg"
!define ICON_FILE "DwlApp.ico"
!define UNINSTALLER "DropwellSend-uninstall.exe"

Name "Dropwell Send ${VERSION} (${ARCH})"
OutFile "${OUTFILE}"
; The usual target is under Program Files.
RequestExecutionLevel admin
SetCompressor /SOLID lzma
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "Dropwell Send"
VIAddVersionKey /LANG=1033 "CompanyName" "Dropwell"
VIAddVersionKey /LANG=1033 "FileDescription" "Dropwell Send plug-in setup (${ARCH})"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright (C) Dropwell. All rights reserved."

!include "MUI2.nsh"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING

!define MUI_DIRECTORYPAGE_TEXT_TOP "Choose the CorelDRAW program folder: the one that holds (or is to hold) its Plugins folder. Dropwell Send is copied into Plugins inside the folder you choose."
!define MUI_DIRECTORYPAGE_TEXT_DESTINATION "CorelDRAW program folder"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

Section "Dropwell Send"
  SetOutPath "$INSTDIR\Plugins"
  File "/oname=${PLUGIN_FILE}" "${CPG}"
  File "/oname=${ICON_FILE}" "${ICON}"
  WriteUninstaller "$INSTDIR\Plugins\${UNINSTALLER}"
SectionEnd

; The uninstaller's $INSTDIR is the folder it sits in: Plugins. Only our own
; files go; the folder stays, since it may be the host's.
Section "Uninstall"
  Delete "$INSTDIR\${PLUGIN_FILE}"
  Delete "$INSTDIR\${ICON_FILE}"
  ; Run in place (_?=) it cannot delete itself until the next restart.
  Delete /REBOOTOK "$INSTDIR\${UNINSTALLER}"
SectionEnd
