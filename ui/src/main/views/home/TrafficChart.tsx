import { CHART_HEIGHT, CHART_WIDTH, chartScale, trafficChartPath, type TrafficSample } from "./traffic";

export function TrafficChart({ samples, label }: { samples: readonly TrafficSample[]; label: string }) {
  const scale = chartScale(samples);
  const download = trafficChartPath(samples.map((s) => s.downloadRateBytes), scale);
  const upload = trafficChartPath(samples.map((s) => s.uploadRateBytes), scale);
  return (
    <svg className="home-runtime-chart-svg" viewBox={`0 0 ${CHART_WIDTH} ${CHART_HEIGHT}`} preserveAspectRatio="none" role="img" aria-label={label}>
      <line x1="0" y1="42" x2={CHART_WIDTH} y2="42" stroke="#94a0b340" strokeWidth="1" />
      {download && <path className="home-chart-line home-chart-line--download" d={download} />}
      {upload && <path className="home-chart-line home-chart-line--upload" d={upload} />}
    </svg>
  );
}
