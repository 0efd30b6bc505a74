// What zelvo-devserver says of its own: help, command-line errors, its log lines. The
// "usage:", "options:" and "error:" frames are those of zelvo's own parser.
#pragma once

namespace zelvo::devserver::messages {

inline constexpr const char* USAGE = R"(usage: zelvo-devserver [options]
       zelvo-devserver adduser --db FILE NAME [PASSWORD]

在本机提供 zelvo 的平台接口，数据存于 SQLite，供开发、演示和端到端测试使用。

options:
  --db FILE             数据库文件 (默认 :memory:，只在运行期间保留)
  --host ADDR           监听地址 (默认 127.0.0.1)
  --port N              监听端口，0 表示任一空闲端口 (默认 8787)
  --user NAME:PASSWORD  创建账户，或为已有账户设置密码 (可重复)
  --task-interval S     任务生成器每轮间隔的秒数，0 表示不生成 (默认 10)
  --task-mix MIX        任务类型及其权重 (默认 inference=4,chat=2,compute=2,benchmark=1,other=1)
  --rate R              任务价格每单位计入的收益，单位元 (默认 50)
  --initial-points P    新账户的工坊积分 (默认 100)
  --buy-limit N         不超过 N 积分的充值立即到账，更多的需要支付 (默认 1000)
  --node-timeout S      节点超过 S 秒没有任何请求即为离线 (默认 90)
  --heartbeat-interval S  节点的心跳间隔秒数，超过两个间隔没有请求即为延迟 (默认 30)
  --task-lease S        已接受的任务超过 S 秒未完成即重新派给节点 (默认 600)
  --chaos P             以概率 P 为每个请求注入故障 (默认 0)
  --chaos-delay S       延迟故障拖住请求多少秒后断开 (默认 65)
  --idle-timeout S      连接 S 秒没有发来请求即关闭 (默认 30)
  --max-connections N   同时保持的连接数，满时先关闭空闲最久的 (默认 1000)
  --token-lifetime S    登录在最后一次使用后保持有效的秒数 (默认 2592000，即 30 天)
  --seed N              故障注入和任务生成器的随机种子
  --access-log          每个请求在标准输出打印一行
  -h, --help            显示帮助并退出

adduser 未给出密码时从标准输入读取。
)";
inline constexpr const char* USAGE_LINE =
    "usage: zelvo-devserver [options] | adduser --db FILE NAME [PASSWORD]";
inline constexpr const char* ERROR_PREFIX = "zelvo-devserver: error: ";

// Command-line errors. A range's words take its lower bound first, its upper second.
inline constexpr const char* NOT_A_NUMBER = "{}: 不是数字: {}";
inline constexpr const char* RANGE = "应为 {} 到 {}";
inline constexpr const char* RANGE_WHOLE = "应为 {} 到 {} 之间的整数";
inline constexpr const char* RANGE_SECONDS = "应为 {} 到 {} 秒";
inline constexpr const char* RANGE_SECONDS_ABOVE = "应大于 {} 秒且不超过 {} 秒";
inline constexpr const char* RANGE_PROBABILITY = "应为 {} 到 {} 之间的概率";
inline constexpr const char* SEED_NOT_WHOLE = "--seed: 应为非负整数";
inline constexpr const char* USER_FORMAT = "--user 的格式应为 NAME:PASSWORD";
inline constexpr const char* MIX_FORMAT = "--task-mix 的格式应为 TYPE=WEIGHT,...";
inline constexpr const char* MIX_WEIGHT = "--task-mix: 权重应为 0 到 1000 之间的整数";
inline constexpr const char* ADDUSER_NEEDS_DB = "adduser 需要 --db FILE";
inline constexpr const char* ADDUSER_ARGUMENTS = "adduser 的参数应为 NAME [PASSWORD]";
inline constexpr const char* ADDUSER_NO_PASSWORD = "adduser: 标准输入中没有密码";
inline constexpr const char* ADDUSER_EMPTY_PASSWORD = "adduser: 密码为空";
inline constexpr const char* UNKNOWN_OPTION = "未知选项: {}";
inline constexpr const char* NEEDS_VALUE = "{} 缺少取值";

// Lines of a run.
inline constexpr const char* USER_CREATED = "✅ 已创建用户 {}";
inline constexpr const char* PASSWORD_UPDATED = "✅ 已更新用户 {} 的密码";
inline constexpr const char* LISTENING = "🚀 zelvo-devserver 已启动: {}";
inline constexpr const char* CHAOS = "⚠️ 故障注入: p={} seed={}";
inline constexpr const char* STOPPED = "zelvo-devserver 已停止";
inline constexpr const char* TASKS_GENERATED = "📦 已生成 {} 个任务";
inline constexpr const char* GENERATOR_FAILED = "❌ 任务生成失败: {}";
inline constexpr const char* DB_OPEN_FAILED = "无法打开数据库 {} ({})";
inline constexpr const char* NO_SUCH_ROUTE = "接口不存在";
inline constexpr const char* RANDOM_FAILED = "随机数生成失败";
inline constexpr const char* HASHING_FAILED = "密码哈希计算失败";

// An order's state on the payment page.
inline constexpr const char* ORDER_PENDING = "⏳ 待支付";
inline constexpr const char* ORDER_PAID = "✅ 已支付";

}  // namespace zelvo::devserver::messages
