# fish completion for zelvo

set -l commands login start stop status detect earnings logout agent forge stats leaderboard ticket tickets \
    logs config pause resume
set -l settings run_when_idle busy_cpu_percent max_parallel_tasks run_on_battery active_hours
set -l forge_commands list new chat search share summary points buy

function __zelvo_forge_new_scenario
    # "zelvo forge new" and nothing after it yet: the one scenario word.
    set -l words (commandline -opc)
    test (count $words) -eq 3; and test "$words[2]" = forge; and test "$words[3]" = new
end

complete -c zelvo -f
complete -c zelvo -s h -l help -d 'show help'
complete -c zelvo -n "not __fish_seen_subcommand_from $commands" -l version -d 'show version'

complete -c zelvo -n "not __fish_seen_subcommand_from $commands" -a login -d 登录平台
complete -c zelvo -n "not __fish_seen_subcommand_from $commands" -a start -d 启动Worker守护进程
complete -c zelvo -n "not __fish_seen_subcommand_from $commands" -a stop -d 停止Worker守护进程
complete -c zelvo -n "not __fish_seen_subcommand_from $commands" -a status -d 查看Worker状态
complete -c zelvo -n "not __fish_seen_subcommand_from $commands" -a detect -d 检测本机硬件
complete -c zelvo -n "not __fish_seen_subcommand_from $commands" -a earnings -d 查看收益
complete -c zelvo -n "not __fish_seen_subcommand_from $commands" -a logout -d 退出登录
complete -c zelvo -n "not __fish_seen_subcommand_from $commands" -a agent -d '启动本地硬件检测 Agent HTTP 服务'
complete -c zelvo -n "not __fish_seen_subcommand_from $commands" -a forge -d '超算工坊 (对话/积分管理)'
complete -c zelvo -n "not __fish_seen_subcommand_from $commands" -a stats -d 数据看板
complete -c zelvo -n "not __fish_seen_subcommand_from $commands" -a leaderboard -d 排行榜
complete -c zelvo -n "not __fish_seen_subcommand_from $commands" -a ticket -d 提交工单
complete -c zelvo -n "not __fish_seen_subcommand_from $commands" -a tickets -d 查看工单列表
complete -c zelvo -n "not __fish_seen_subcommand_from $commands" -a logs -d 查看Worker日志
complete -c zelvo -n "not __fish_seen_subcommand_from $commands" -a config -d 查看或修改Worker设置
complete -c zelvo -n "not __fish_seen_subcommand_from $commands" -a pause -d '暂停接收新任务 (保持在线)'
complete -c zelvo -n "not __fish_seen_subcommand_from $commands" -a resume -d 恢复接收新任务

complete -c zelvo -n "__fish_seen_subcommand_from login" -s s -l server -x -d 服务器地址
complete -c zelvo -n "__fish_seen_subcommand_from login" -s u -l username -x -d 用户名
complete -c zelvo -n "__fish_seen_subcommand_from login" -s p -l password -x -d 密码
complete -c zelvo -n "__fish_seen_subcommand_from login" -l upstream-url -x -d 上游API地址（可选）
complete -c zelvo -n "__fish_seen_subcommand_from login" -l upstream-key -x -d '上游API Key（可选）'
complete -c zelvo -n "__fish_seen_subcommand_from start" -s f -l foreground -d 前台运行
complete -c zelvo -n "__fish_seen_subcommand_from detect" -l json -d JSON格式输出
complete -c zelvo -n "__fish_seen_subcommand_from agent" -l port -x -d '监听端口 (默认 19527)'
complete -c zelvo -n "__fish_seen_subcommand_from leaderboard" -s n -l limit -x -d '显示条数 (默认20)'
complete -c zelvo -n "__fish_seen_subcommand_from status" -l json -d '以JSON格式输出 (供脚本使用)'
complete -c zelvo -n "__fish_seen_subcommand_from logs" -s n -l lines -x -d '显示最后几行 (默认50)'
complete -c zelvo -n "__fish_seen_subcommand_from logs" -s f -l follow -d '持续跟踪新日志 (Ctrl+C 退出)'
complete -c zelvo -n "__fish_seen_subcommand_from config" -l unset -x -a "$settings" -d 恢复该设置的默认值
complete -c zelvo -n "__fish_seen_subcommand_from config; and not __fish_seen_subcommand_from $settings" -a "$settings"

set -l forge_next "__fish_seen_subcommand_from forge; and not __fish_seen_subcommand_from $forge_commands"
complete -c zelvo -n $forge_next -a list -d 列出所有对话
complete -c zelvo -n $forge_next -a new -d 创建新对话
complete -c zelvo -n $forge_next -a chat -d 发送消息到对话
complete -c zelvo -n $forge_next -a search -d 搜索对话
complete -c zelvo -n $forge_next -a share -d 分享对话
complete -c zelvo -n $forge_next -a summary -d 生成对话总结
complete -c zelvo -n $forge_next -a points -d 查看积分余额
complete -c zelvo -n $forge_next -a buy -d 充值积分

complete -c zelvo -n __zelvo_forge_new_scenario -a science -d 科学计算
complete -c zelvo -n __zelvo_forge_new_scenario -a ai -d 'AI 研究'
complete -c zelvo -n __zelvo_forge_new_scenario -a ecommerce -d 电商运营
complete -c zelvo -n __zelvo_forge_new_scenario -a mechanical -d 机械设计
complete -c zelvo -n __zelvo_forge_new_scenario -a eda -d 数据分析/EDA
complete -c zelvo -n __zelvo_forge_new_scenario -a game -d 游戏开发
complete -c zelvo -n __zelvo_forge_new_scenario -a dev -d 软件开发
complete -c zelvo -n __zelvo_forge_new_scenario -a research -d 学术研究
