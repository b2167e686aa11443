// Every user-facing text of the program, in one place. Tests pin these byte for byte.
// Formats use %s (text), %d (decimal number), %v (an error's text) and %w (a wrapped cause).
#pragma once

#include <string_view>

namespace lumaret::text {

// Command line and host start-up.
inline constexpr std::string_view kUsage = "请运行安装更新助手，或从插件的更新页面使用。";
inline constexpr std::string_view kInstallFailedPrefix = "安装未完成：";
// --version prints "<kVersionPrefix> <version>" and a line feed; --help prints kHelp.
inline constexpr std::string_view kVersionPrefix = "lumaret-updater";
inline constexpr std::string_view kHelp =
    "用法：lumaret-updater <选项>\n"
    "  --install    安装更新助手，并把插件安装或接入到选定的文件夹\n"
    "  --update     从官网更新所有已记录的插件目录\n"
    "  --uninstall  卸载更新助手（插件目录、学习数据和备份原样保留）\n"
    "  --version    显示更新助手的版本\n"
    "  --help       显示本说明\n"
    "浏览器通过本机消息启动更新助手时，由浏览器自行传入参数。\n";
// Last line in a console window of our own (started from Explorer), before it closes.
inline constexpr std::string_view kPressEnterToClose = "按回车键关闭窗口。";

// Framing.
inline constexpr std::string_view kFrameTooLarge = "备份超过 32 MB，更新已停止，原数据未变更";

// State directory: no absolute folder to keep it in.
inline constexpr std::string_view kStateDirUnknownWindows =
    "无法确定更新助手的数据文件夹：LOCALAPPDATA 未设置为绝对路径";
inline constexpr std::string_view kStateDirUnknownPosix =
    "无法确定更新助手的数据文件夹：HOME 和 XDG_DATA_HOME 都未设置为绝对路径";

// Request handler.
inline constexpr std::string_view kUnsupportedAction = "不支持的更新操作";
inline constexpr std::string_view kUpdateBusy = "另一个更新正在进行，请稍后重试";
inline constexpr std::string_view kFolderMoved = "原安装目录已移动或变为链接，请恢复原位置";
inline constexpr std::string_view kNoRevision = "请先手动安装支持一键更新的新包，再连接更新助手";
inline constexpr std::string_view kDowngrade = "服务器提供了旧版本，已拒绝降级";

// Download.
inline constexpr std::string_view kUrlNotOfficial = "更新地址不属于官方网站";
inline constexpr std::string_view kRedirectRefused = "更新下载不接受重定向";
inline constexpr std::string_view kHttpStatusFormat = "下载失败（HTTP %d），请稍后重试";
inline constexpr std::string_view kDownloadTooLarge = "下载超过允许大小";
// The time limit ended a download that keeps what it got (%s: bytes kept, %s: the whole, both
// as "12.3 MB").
inline constexpr std::string_view kDownloadTimeoutKeptFormat =
    "下载超时：已下载 %s / %s，再次更新将继续下载";
// A Windows component the program loads from the system folder at first use (%s: the DLL's
// file name) could not be loaded; %v: the system's reason.
inline constexpr std::string_view kSystemLibraryFormat =
    "无法从系统目录加载 %s：%v。请检查 Windows 是否完整";

// Feed.
inline constexpr std::string_view kSignatureInvalid = "官方更新签名校验失败，未修改插件";
// Every signature of the feed is by a key this helper was never given (the publisher has
// changed keys since it was built): only a new helper from the website can follow.
inline constexpr std::string_view kSignedByUnknownKey =
    "官方更新已更换签名密钥，此更新助手无法校验，请从官网重新下载并运行安装程序；未修改插件";
inline constexpr std::string_view kReleaseInvalid = "更新信息无效";

// Package.
inline constexpr std::string_view kPackageDigest = "更新包校验失败，未修改插件";
inline constexpr std::string_view kTooManyEntries = "更新包文件过多";
inline constexpr std::string_view kUnsafePathFormat = "更新包包含不安全路径：%s";
inline constexpr std::string_view kDuplicatePath = "更新包包含重复路径";
inline constexpr std::string_view kSpecialFile = "更新包包含特殊文件";
inline constexpr std::string_view kUnpackedTooLarge = "解压后文件过大";
inline constexpr std::string_view kIdentityMismatch = "更新包版本或扩展身份不匹配";
inline constexpr std::string_view kPermissionsChanged =
    "新版权限有变化，需要按安装说明手动更新一次";
inline constexpr std::string_view kRevisionMismatch = "更新包发布编号不匹配";

// Folder validation.
inline constexpr std::string_view kInvalidPath = "安装路径无效";
inline constexpr std::string_view kFolderIsLink = "安装目录不能是符号链接";
inline constexpr std::string_view kNotOfflineEdition = "请选择个人网站下载的离线版原安装文件夹";
inline constexpr std::string_view kLinkOrSpecialFormat = "不支持链接或特殊文件：%s";

// Journal.
inline constexpr std::string_view kNoBackup = "未收到有效的本地数据备份，更新已停止";
inline constexpr std::string_view kRollbackFailedFormat = "%v；恢复未完成：%v，请保留备份 %s";
inline constexpr std::string_view kJournalInvalid = "更新恢复记录无效，请保留原文件夹并联系维护者";
inline constexpr std::string_view kJournalPathInvalid = "更新恢复路径无效";
// The one line of the file that stands for the user's data in a backup made without any.
inline constexpr std::string_view kNoDataRecord =
    "此备份由命令行更新（--update）创建，未收到插件的学习数据；此文件夹中没有用户数据。";

// A move, replacement or removal that another program (a virus scanner, the search indexer, a
// sync tool) kept from happening for longer than the retries wait: the file or folder it names,
// then the system's own message.
inline constexpr std::string_view kFileInUseFormat = "另一个程序正在使用 %s，请稍后重试：%v";

// Install target preparation.
inline constexpr std::string_view kChooseValidFolder = "请选择有效的安装文件夹";
inline constexpr std::string_view kTargetExistsFormat =
    "目标文件夹已存在，未覆盖其中的文件。请选择其他安装位置，或正确的原插件文件夹：%w";
inline constexpr std::string_view kOldEditionNoHelper =
    "该旧版尚不支持助手连接，请先按安装说明接入新版；原文件与数据未修改";
inline constexpr std::string_view kFolderInstallBusy = "此目录正在安装，请稍后重试";
inline constexpr std::string_view kTargetAppeared = "安装目录已存在，未覆盖任何文件";
inline constexpr std::string_view kNoNativeMessaging = "下载包不支持安装助手，未安装";
inline constexpr std::string_view kTargetChanged = "安装目录发生变化，未覆盖文件";
inline constexpr std::string_view kProgressFeed = "1/3 正在获取官网发布信息…";
inline constexpr std::string_view kProgressDownload = "2/3 正在下载并校验插件…";
inline constexpr std::string_view kProgressInstall = "3/3 正在安装到选定目录…";
// The download's progress line in the console modes (%s: bytes so far, the whole, percent,
// rate), e.g. "    已下载 12.3 MB / 30.0 MB（41%），1.2 MB/s".
inline constexpr std::string_view kDownloadProgressFormat = "    已下载 %s / %s（%s%），%s/s";

// Interactive installer.
inline constexpr std::string_view kInstallerBusy = "另一个安装正在运行";
inline constexpr std::string_view kDialogCancelled = "已取消选择安装位置";
inline constexpr std::string_view kPreparing = "正在准备安装，请保持窗口打开…";
inline constexpr std::string_view kIdConflict =
    "该扩展 ID 已连接另一个目录；为避免更新错误的文件夹，未修改设置";
inline constexpr std::string_view kRegisterFailedFormat = "注册更新助手失败：%s";
inline constexpr std::string_view kConfiguredPrefix = "安装与更新助手已配置。插件目录：";
inline constexpr std::string_view kGuidePrefix = "请完成浏览器加载；操作指引：";

// Uninstaller. Progress lines are "<prefix> <value>"; the one failure line is
// "卸载未完成： <text>" on standard error.
inline constexpr std::string_view kUninstallFailedPrefix = "卸载未完成：";
inline constexpr std::string_view kUnregisterFailedFormat = "移除浏览器注册失败：%s";
inline constexpr std::string_view kUnregisteredPrefix = "已移除浏览器注册：";
inline constexpr std::string_view kRemovedPrefix = "已删除：";
inline constexpr std::string_view kLockKeptPrefix = "有更新正在进行，已保留其锁文件：";
inline constexpr std::string_view kStateKeptPrefix = "状态文件夹中还有其他文件，已保留：";
inline constexpr std::string_view kNothingInstalled = "未发现已安装的更新助手，无需卸载。";
inline constexpr std::string_view kUninstalled = "安装与更新助手已卸载。";
inline constexpr std::string_view kFolderKeptPrefix = "插件目录未改动：";
inline constexpr std::string_view kConfigUnreadableFormat =
    "无法读取已记录的插件目录（%v），未能列出插件目录";
inline constexpr std::string_view kDataStays = "插件目录中的文件、学习数据和备份都原样保留。";
inline constexpr std::string_view kRemoveFromBrowser =
    "如需从浏览器移除插件：打开 chrome://extensions 或 edge://extensions，在「卢玛瑞」卡片上点击"
    "「移除」。";
inline constexpr std::string_view kHostInUseFormat =
    "更新助手程序仍在运行，无法删除（%v）；其余内容已移除。请关闭浏览器后再次运行卸载";

// Command-line update (--update). Per recorded folder: "<prefix> <folder>", the progress lines,
// then one final line; a failure's final line goes to standard error.
inline constexpr std::string_view kUpdateFailedPrefix = "更新未完成：";
inline constexpr std::string_view kUpdatingFolderPrefix = "正在检查插件目录：";
inline constexpr std::string_view kProgressReplace = "3/3 正在备份并替换插件文件…";
inline constexpr std::string_view kUpdatedFormat =
    "已更新到 %s 版（发布编号 %d），请在浏览器扩展页面重新加载插件：%s";
inline constexpr std::string_view kAlreadyCurrentFormat = "已是最新版（发布编号 %d）：%s";
inline constexpr std::string_view kFolderUpdateFailedFormat = "%s：%v";
inline constexpr std::string_view kNoFolderRecorded = "未找到已记录的插件目录，请先运行安装";

// The helper's own copies: the installer keeping a newer registered copy, and --update bringing
// the helper up to date (a failure there goes to standard error).
inline constexpr std::string_view kNewerHostKeptFormat =
    "已安装的更新助手（%s 版）比本程序（%s 版）新，已保留较新的版本";
inline constexpr std::string_view kHelperUpdatedFormat = "更新助手已更新到 %s 版";
// Before the progress line of the helper's own download (--update).
inline constexpr std::string_view kProgressHelperDownload = "正在下载新版更新助手…";
inline constexpr std::string_view kHelperUpdateFailedFormat = "更新助手未能更新：%v";
// Why a new helper program was not taken. Only --update shows them (the replacement a request
// starts runs detached, with nothing to write to), never a frame.
inline constexpr std::string_view kHelperMismatchFormat =
    "下载的更新助手与官方签名记录不符，未替换：%s";
inline constexpr std::string_view kHelperWrongVersionFormat =
    "新的更新助手未能启动或未报告 %s 版，未替换：%s";
inline constexpr std::string_view kHostManifestUnreadableFormat = "本机消息主机清单无法识别：%s";
inline constexpr std::string_view kNoBrowserConfigHome =
    "无法确定浏览器的配置文件夹：XDG_CONFIG_HOME 和 HOME 都不是绝对路径";

}  // namespace lumaret::text
