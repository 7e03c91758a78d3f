// Spending on model replies: a period (7, 14, 30 days or all), today, this week and this month against the period
// before, the spending of each day, each provider and model's share, the tokens by kind and a seven-day curve. The
// core computes everything from the stored messages (`get_cost_analytics`); the panel only shows it.

import { call } from "../../commands";
import { useCallback, useEffect, useState } from "preact/hooks";
import "./cost_panel.css";
import type { PanelProps } from "../panel_props";
import type { CostAnalyticsResponse } from "@morvane/commands";
import { TableBox } from "../table_box";
import { plural } from "../format";

export type CostAnalytics = CostAnalyticsResponse;

export const PERIODS: readonly { days: number; label: string }[] = [
  { days: 7, label: "7 days" },
  { days: 14, label: "14 days" },
  { days: 30, label: "30 days" },
  { days: 0, label: "All time" },
];

// Dollars with cents, or with four decimals below a dollar (single replies often cost fractions of a cent).
export function money(value: number): string {
  return value >= 1 || value === 0 ? `$${value.toFixed(2)}` : `$${value.toFixed(4)}`;
}

export function count(value: number): string {
  return value.toLocaleString("en-US");
}


// The change against the period before, where there is one to compare with: "new" when nothing was spent then
// (the core's 100 % would say spending doubled), nothing when that period lies before the one chosen.
function Trend({ value, current, previous, label }: { value: number; current: number; previous?: number | null; label: string }) {
  if (previous == null || (previous === 0 && current === 0)) return null;
  if (previous === 0)
    return (
      <span class="trend new" title={`nothing spent the ${label}`}>
        new
      </span>
    );
  const direction = value > 0 ? "up" : value < 0 ? "down" : "flat";
  return (
    <span class={`trend ${direction}`} title={`against ${money(previous)} the ${label}`}>
      {value > 0 ? "▲" : value < 0 ? "▼" : "–"} {Math.abs(value)}%
    </span>
  );
}

function Sparkline({ values }: { values: number[] }) {
  const top = Math.max(...values, 0);
  const points = values
    .map((value, index) => `${(index / Math.max(values.length - 1, 1)) * 100},${top > 0 ? 30 - (value / top) * 28 : 30}`)
    .join(" ");
  return (
    <svg class="sparkline" viewBox="0 0 100 32" preserveAspectRatio="none" role="img" aria-label="Spending of the last seven days">
      <polyline points={points} fill="none" stroke="currentColor" stroke-width="1.5" vector-effect="non-scaling-stroke" />
    </svg>
  );
}

export function CostPanel({ transport, attempt }: PanelProps) {
  const [days, setDays] = useState(14);
  const [data, setData] = useState<CostAnalytics | null>(null);
  const load = useCallback(
    () => attempt(async () => setData(await call(transport, "get_cost_analytics", { days }))),
    [attempt, transport, days],
  );
  useEffect(() => {
    load();
  }, [load]);

  const summary = data?.summary;
  const tokens = data?.tokenDistribution;
  const highestDay = Math.max(...(data?.dailyCosts ?? []).map((day) => day.cost), 0);
  return (
    <div class="cost-analytics" data-testid="cost-analytics">
      <div class="toolbar" role="group" aria-label="Period">
        {PERIODS.map((period) => (
          <button key={period.days} aria-pressed={days === period.days} onClick={() => setDays(period.days)}>
            {period.label}
          </button>
        ))}
        <button onClick={load} aria-label="Refresh">↻</button>
      </div>
      {summary && tokens && data && (
        <>
          <div class="cost-cards">
            <div class="cost-card" data-testid="cost-total">
              <span class="note">Total</span>
              <strong>{money(summary.totalCost)}</strong>
              <span class="note">{plural(summary.totalCalls, "reply", "replies")} · {money(summary.avgCostPerMsg)} each</span>
            </div>
            <div class="cost-card" data-testid="cost-today">
              <span class="note">Today</span>
              <strong>{money(summary.todayCost)}</strong>
              <Trend value={summary.todayTrend} current={summary.todayCost} previous={summary.yesterdayCost} label="day before" />
            </div>
            <div class="cost-card" data-testid="cost-week">
              <span class="note">Last 7 days</span>
              <strong>{money(summary.weekCost)}</strong>
              <Trend value={summary.weekTrend} current={summary.weekCost} previous={summary.previousWeekCost} label="7 days before" />
            </div>
            <div class="cost-card" data-testid="cost-month">
              <span class="note">Last 30 days</span>
              <strong>{money(summary.monthCost)}</strong>
              <Trend value={summary.monthTrend} current={summary.monthCost} previous={summary.previousMonthCost} label="30 days before" />
            </div>
            <div class="cost-card">
              <span class="note">Last 7 days, day by day</span>
              <Sparkline values={data.sparklines.week} />
            </div>
          </div>

          <h2>Tokens</h2>
          <dl class="cost-tokens" data-testid="cost-tokens">
            {([["Input", tokens.inputTokens], ["Output", tokens.outputTokens], ["Reasoning", tokens.reasoningTokens]] as const).map(
              ([name, value]) => (
                <div key={name}>
                  <dt>{name}</dt>
                  <dd>
                    <span class="bar" style={{ width: `${tokens.totalTokens > 0 ? (value / tokens.totalTokens) * 100 : 0}%` }} />
                    {count(value)}
                  </dd>
                </div>
              ),
            )}
          </dl>

          <h2>Providers and models</h2>
          {data.providerBreakdown.length === 0 ? (
            <p class="empty">No replies in this period.</p>
          ) : (
            <TableBox label="Spending by provider and model">
              <table class="grid" data-testid="cost-breakdown">
                <thead>
                  <tr>
                    <th>Provider</th><th>Model</th><th class="number">Replies</th><th class="number">Input</th><th class="number">Output</th>
                    <th class="number">Reasoning</th><th class="number">Cost</th><th class="number">Share</th>
                  </tr>
                </thead>
                <tbody>
                  {data.providerBreakdown.map((row) => (
                    <tr key={`${row.provider}|${row.model}`}>
                      <td>{row.provider}</td><td>{row.model}</td><td class="number">{count(row.calls)}</td>
                      <td class="number">{count(row.inputTokens)}</td><td class="number">{count(row.outputTokens)}</td>
                      <td class="number">{count(row.reasoningTokens)}</td><td class="number">{money(row.cost)}</td>
                      <td class="number">{row.costPercentage}%</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </TableBox>
          )}

          <h2>Day by day</h2>
          <ul class="cost-days" data-testid="cost-days">
            {data.dailyCosts.map((day) => (
              <li key={day.date}>
                <span class="note">{day.date}</span>
                <span class="bar" style={{ width: `${highestDay > 0 ? (day.cost / highestDay) * 60 : 0}%` }} />
                <span>{money(day.cost)}</span>
                <span class="note">{plural(day.calls, "reply", "replies")} · {count(day.tokens)} tokens</span>
              </li>
            ))}
          </ul>
        </>
      )}
    </div>
  );
}
