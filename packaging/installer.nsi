; Dropwell Send installer: puts the plug-in, its button icon and its notices into the
; Plugins folder of the drawing program's folder that the user picks, and
; registers it in Apps & features. It speaks the user's display language;
; its own texts are in installer_texts.nsh beside this file.
;
; makensis /DCPG=path/DropwellSend.cpg /DICON=path/DwlApp.ico
;          /DNOTICES=path/THIRD-PARTY-NOTICES.txt
;          /DOUTFILE=path/setup.exe /DARCH=x86|x64 [/DVERSION=1.2.2]
;          [/DSIGN_SCRIPT=path/sign.sh] installer.nsi
;
; Silent: setup.exe /S /D=C:\path\to\Draw   (/D last, unquoted)
; Uninstall silently and wait for it:
;   DropwellSend-uninstall.exe /S _?=C:\path\to\Draw\Plugins
; Both exit with 2 when the plug-in is in use, having changed nothing; the
; setup exits with 3, changing nothing, when the Windows Installer package of
; its architecture is installed, and with 4 on a Windows older than 7 SP1.

Unicode true

!macro RequireDefine NAME
  !ifndef ${NAME}
    !error "Define ${NAME}: makensis /DCPG=... /DICON=... /DOUTFILE=... /DARCH=x86|x64"
  !endif
!macroend
!insertmacro RequireDefine CPG
!insertmacro RequireDefine ICON
!insertmacro RequireDefine NOTICES
!insertmacro RequireDefine OUTFILE
!insertmacro RequireDefine ARCH
!ifndef VERSION
  !define VERSION "1.2.2"
!endif

!if "${ARCH}" == "x64"
  ; A 64-bit plug-in needs a 64-bit host, so the installer may be 64-bit too.
  Target amd64-unicode
  InstallDir "$PROGRAMFILES64\Corel\CorelDRAW Graphics Suite\Draw"
  !define REG_VIEW 64
!else if "${ARCH}" == "x86"
  Target x86-unicode
  PEDllCharacteristics 0x0400 0 ; NO_SEH: the stub registers no structured exception handler
  InstallDir "$PROGRAMFILES\Corel\CorelDRAW Graphics Suite\Draw"
  !define REG_VIEW 32
!else
  !error "ARCH must be x86 or x64, not ${ARCH}."
!endif
; The oldest Windows the plug-in runs on, Windows 7: Windows refuses to start
; a program whose subsystem version is newer than it is.
PESubsysVer 6.1

; The uninstaller is signed before it is packed, so the one written on the
; user's disk carries its own signature.
!ifdef SIGN_SCRIPT
  !uninstfinalize 'sh "${SIGN_SCRIPT}" "%1"' = 0
!endif

; NSIS's System plug-in, which both programs unpack and load (ChooseLanguage),
; from a copy of the kit's own: on x86 marked NO_SEH like the stub (the script
; that marks it refuses a build that uses SEH), and signed as the kit is.
!tempfile OWN_PLUGINS
!if "${ARCH}" == "x86"
  !define PLUGIN_TARGET x86-unicode
  !define COPY_PLUGIN '/usr/bin/python3 "${__FILEDIR__}/mark_no_seh.py" "${NSISDIR}/Plugins/x86-unicode/System.dll" "${OWN_PLUGINS}/System.dll" i686-w64-mingw32-objdump'
!else
  !define PLUGIN_TARGET amd64-unicode
  !define COPY_PLUGIN 'cp "${NSISDIR}/Plugins/amd64-unicode/System.dll" "${OWN_PLUGINS}/System.dll"'
!endif
!system 'rm -f "${OWN_PLUGINS}" && mkdir "${OWN_PLUGINS}" && ${COPY_PLUGIN}' = 0
!ifdef SIGN_SCRIPT
  !system 'sh "${SIGN_SCRIPT}" "${OWN_PLUGINS}/System.dll"' = 0
!endif
!addplugindir /${PLUGIN_TARGET} "${OWN_PLUGINS}"

!define PLUGIN_FILE "DropwellSend.cpg"
!define ICON_FILE "DwlApp.ico"
!define NOTICES_FILE "THIRD-PARTY-NOTICES.txt"
!define UNINSTALLER "DropwellSend-uninstall.exe"
; One entry per registry view: the x86 and x64 kits can sit side by side.
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\DropwellSend"

Name "Dropwell Send ${VERSION} (${ARCH})"
OutFile "${OUTFILE}"
; The usual target is under Program Files, and the entry is in HKLM.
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

!include "LogicLib.nsh"
!include "MUI2.nsh"
!include "WinVer.nsh"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_CUSTOMFUNCTION_GUIINIT GuiInit

; The vendor's name in every page's bottom line, in every language.
BrandingText "Dropwell"

; NSIS's own header would say the product goes into the chosen folder itself,
; and in words our texts do not use.
!define MUI_PAGE_HEADER_TEXT "$(FolderPageTitle)"
!define MUI_PAGE_HEADER_SUBTEXT "$(FolderPageSubtitle)"
!define MUI_DIRECTORYPAGE_TEXT_TOP "$(FolderPageText)"
!define MUI_DIRECTORYPAGE_TEXT_DESTINATION "$(FolderPageLabel)"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

; The setup and the uninstaller each take the user's display language when
; it is one of these; for a region they lack, the first one inserted with the
; same main language (German in Austria: German; Singapore: Simplified
; Chinese, inserted before Traditional), but Traditional Chinese for Hong
; Kong and Macao (ChooseLanguage); for any other language, English, inserted
; first.
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "German"
!insertmacro MUI_LANGUAGE "French"
!insertmacro MUI_LANGUAGE "Spanish"
!insertmacro MUI_LANGUAGE "Italian"
!insertmacro MUI_LANGUAGE "PortugueseBR"
!insertmacro MUI_LANGUAGE "Dutch"
!insertmacro MUI_LANGUAGE "Polish"
!insertmacro MUI_LANGUAGE "Czech"
!insertmacro MUI_LANGUAGE "Hungarian"
!insertmacro MUI_LANGUAGE "Russian"
!insertmacro MUI_LANGUAGE "Swedish"
!insertmacro MUI_LANGUAGE "Turkish"
!insertmacro MUI_LANGUAGE "Japanese"
!insertmacro MUI_LANGUAGE "SimpChinese"
!insertmacro MUI_LANGUAGE "TradChinese"
!insertmacro MUI_LANGUAGE "Korean"
!include /CHARSET=UTF8 "${__FILEDIR__}/installer_texts.nsh"

; $0: a file. $1: set to $0 when the file exists and cannot be opened for
; writing, which is what CorelDRAW's hold on a loaded plug-in looks like.
!macro DefineFindInUse UN
  Function ${UN}FindInUse
    ${If} ${FileExists} "$0"
      ClearErrors
      FileOpen $2 "$0" a
      ${If} ${Errors}
        StrCpy $1 "$0"
      ${Else}
        FileClose $2
      ${EndIf}
    ${EndIf}
  FunctionEnd
!macroend
!insertmacro DefineFindInUse ""
!insertmacro DefineFindInUse "un."

; Hong Kong (0x0C04) and Macao (0x1404) read Traditional Chinese. NSIS has
; chosen by the user's UI language already, and $LANGUAGE holds its choice,
; not that language: ask Windows for it as NSIS did.
!macro ChooseLanguage
  System::Call 'kernel32::GetUserDefaultUILanguage() i .r0'
  IntOp $0 $0 & 0xFFFF
  ${If} $0 = 0x0C04
  ${OrIf} $0 = 0x1404
    StrCpy $LANGUAGE ${LANG_TRADCHINESE}
  ${EndIf}
!macroend

; Windows 7 SP1 or later, the oldest the kit supports: anything after 7, or
; 7 with a service pack. Nothing is changed before this; the setup exits with 4.
Function RefuseOlderWindows
  ${If} ${AtLeastWin8}
  ${OrIf} ${AtLeastServicePack} 1
  ${AndIf} ${AtLeastWin7}
  ${Else}
    MessageBox MB_OK|MB_ICONSTOP "$(WindowsRefusal)" /SD IDOK
    SetErrorLevel 4
    Quit
  ${EndIf}
FunctionEnd

; The texts follow a language chosen in .onInit only after it returns: a
; user sees the refusal once the wizard is made, before any page shows.
Function .onInit
  SetRegView ${REG_VIEW}
  !insertmacro ChooseLanguage
  ${If} ${Silent}
    Call RefuseOlderWindows
  ${EndIf}
FunctionEnd

Function GuiInit
  Call RefuseOlderWindows
FunctionEnd

Function un.onInit
  SetRegView ${REG_VIEW}
  !insertmacro ChooseLanguage
FunctionEnd

; LogicLib's ${Errors} clears the flag it tests: $5 keeps the outcome
; instead, "" or the file that could not be swapped in.

; $0: a file of the kit. Moves the installed copy aside as $0.old and the
; new one, $0.new, in.
Function SwapIn
  ${If} $5 == ""
    ClearErrors
    ${If} ${FileExists} "$0"
      Rename "$0" "$0.old"
    ${EndIf}
    ${If} ${Errors}
      StrCpy $5 "$0"
    ${Else}
      Rename "$0.new" "$0"
      ${If} ${Errors}
        StrCpy $5 "$0"
      ${EndIf}
    ${EndIf}
  ${EndIf}
FunctionEnd

; $0: a file of the kit, after a failed swap of the kit's files: each one's new
; copy was written before the first swap, so a file without $0.new beside
; it is the new one.
Function UndoSwap
  ${If} ${FileExists} "$0.new"
    Delete "$0.new"
  ${Else}
    Delete "$0"
  ${EndIf}
  ${If} ${FileExists} "$0.old"
    Rename "$0.old" "$0"
  ${EndIf}
FunctionEnd

!macro ForEachFile FUNCTION
  StrCpy $0 "$INSTDIR\Plugins\${PLUGIN_FILE}"
  Call ${FUNCTION}
  StrCpy $0 "$INSTDIR\Plugins\${ICON_FILE}"
  Call ${FUNCTION}
  StrCpy $0 "$INSTDIR\Plugins\${NOTICES_FILE}"
  Call ${FUNCTION}
  StrCpy $0 "$INSTDIR\Plugins\${UNINSTALLER}"
  Call ${FUNCTION}
!macroend

Function AddFileSize
  FileOpen $2 "$0" r
  FileSeek $2 0 END $3
  FileClose $2
  IntOp $4 $4 + $3
FunctionEnd

Function DeleteLeftovers
  Delete "$0.new"
  Delete "$0.old"
FunctionEnd

; Nothing is written until all the kit's files are known to be free. The new
; files go in under temporary names and are swapped in together, so a
; failure on the way puts the installed ones back: never a mix of two kits.
Section "Dropwell Send"
  ; The Windows Installer package remembers its folder here, in this kit's
  ; view. Two kits' entries must never own one plug-in file.
  ReadRegStr $0 HKLM "Software\Dropwell\Dropwell Send" "InstallDir"
  ${If} $0 != ""
    MessageBox MB_OK|MB_ICONSTOP "$(PackageRefusal)" /SD IDOK
    DetailPrint "$(PackageDetail)"
    SetErrorLevel 3
    Abort "$(PackageAbort)"
  ${EndIf}

  retry:
  StrCpy $1 ""
  !insertmacro ForEachFile FindInUse
  ${If} $1 != ""
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(InUseQuestion)" /SD IDCANCEL IDRETRY retry
    DetailPrint "$(InUseDetail)"
    SetErrorLevel 2
    Abort "$(InUseAbort)"
  ${EndIf}

  SetOutPath "$INSTDIR\Plugins"
  !insertmacro ForEachFile DeleteLeftovers
  StrCpy $5 ""
  ClearErrors
  File "/oname=${PLUGIN_FILE}.new" "${CPG}"
  File "/oname=${ICON_FILE}.new" "${ICON}"
  File "/oname=${NOTICES_FILE}.new" "${NOTICES}"
  WriteUninstaller "$INSTDIR\Plugins\${UNINSTALLER}.new"
  ${If} ${Errors}
    !insertmacro ForEachFile DeleteLeftovers
    DetailPrint "$(WriteDetail)"
    SetErrorLevel 2
    Abort "$(WriteAbort)"
  ${EndIf}
  !insertmacro ForEachFile SwapIn
  ${If} $5 != ""
    !insertmacro ForEachFile UndoSwap
    ; Something took the file between the check and the swap. The question
    ; names the file in $1.
    StrCpy $1 $5
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(InUseQuestion)" /SD IDCANCEL IDRETRY retry
    DetailPrint "$(SwapDetail)"
    SetErrorLevel 2
    Abort "$(SwapAbort)"
  ${EndIf}
  !insertmacro ForEachFile DeleteLeftovers

  ; Written afresh, so an older kit's values never linger in the one entry.
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Dropwell Send (${ARCH})"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Dropwell"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Plugins\${ICON_FILE}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR\Plugins"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Plugins\${UNINSTALLER}"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Plugins\${UNINSTALLER}" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  StrCpy $4 0
  !insertmacro ForEachFile AddFileSize
  ; In KiB, rounded up.
  IntOp $4 $4 + 1023
  IntOp $4 $4 / 1024
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $4
SectionEnd

; The uninstaller's $INSTDIR is the folder it sits in: Plugins. Only our own
; files go; the folder stays, since it may be the host's.
Section "Uninstall"
  retry:
  StrCpy $1 ""
  StrCpy $0 "$INSTDIR\${PLUGIN_FILE}"
  Call un.FindInUse
  StrCpy $0 "$INSTDIR\${ICON_FILE}"
  Call un.FindInUse
  StrCpy $0 "$INSTDIR\${NOTICES_FILE}"
  Call un.FindInUse
  ${If} $1 != ""
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(InUseQuestion)" /SD IDCANCEL IDRETRY retry
    DetailPrint "$(UninstallInUseDetail)"
    SetErrorLevel 2
    Abort "$(UninstallInUseAbort)"
  ${EndIf}

  Delete "$INSTDIR\${PLUGIN_FILE}"
  Delete "$INSTDIR\${ICON_FILE}"
  Delete "$INSTDIR\${NOTICES_FILE}"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ; Run in place (_?=) it cannot delete itself until the next restart.
  Delete /REBOOTOK "$INSTDIR\${UNINSTALLER}"
SectionEnd

; Packed by now, in the setup and in its uninstaller.
!system 'rm -rf "${OWN_PLUGINS}"' = 0
