# Registers the per-user scheduled task QuenloDataSync: at log-on and then
# every four hours it starts "quenlo-sync run --if-needed", which syncs only
# the apps whose last upload is older than the sync interval.
# quenlo-sync runs this script with one line feed on standard input and
# treats exit status 0 as success. Run again to replace the task.
$ErrorActionPreference = 'Stop'

$TaskName = 'QuenloDataSync'
$BinDir = Join-Path (Split-Path -Parent $PSScriptRoot) 'bin'
$Program = Join-Path $BinDir 'quenlo-sync.exe'
if (-not (Test-Path -LiteralPath $Program)) {
    $Found = Get-Command 'quenlo-sync' -ErrorAction SilentlyContinue
    if (-not $Found) {
        Write-Output "quenlo-sync not found in $BinDir or on PATH."
        exit 1
    }
    $Program = $Found.Source
}

try {
    $Action = New-ScheduledTaskAction -Execute $Program -Argument 'run --if-needed'
    $AtLogOn = New-ScheduledTaskTrigger -AtLogOn -User $env:USERNAME
    $Every4h = New-ScheduledTaskTrigger -Once -At (Get-Date) -RepetitionInterval (New-TimeSpan -Hours 4)
    $Settings = New-ScheduledTaskSettingsSet -StartWhenAvailable -MultipleInstances IgnoreNew
    Register-ScheduledTask -TaskName $TaskName -Action $Action -Trigger @($AtLogOn, $Every4h) `
        -Settings $Settings -Description 'Quenlo data sync (run --if-needed)' -Force | Out-Null
} catch {
    Write-Output "Could not register scheduled task ${TaskName}: $($_.Exception.Message)"
    exit 1
}
Write-Output "Registered scheduled task $TaskName for $Program."
exit 0
