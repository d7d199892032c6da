#version 120
#extension GL_ARB_texture_rectangle : enable
// Colour pencil: hatched strokes in the picture's colours on paper, with pencilled outlines.
uniform sampler2DRect tones;    // colorpencil-tones.frag's: colour, and edge strength in alpha
uniform sampler2DRect strokes;  // colorpencil-strokes.frag's: the two hatches
uniform float pressure;  // 0 to 1: light to heavy strokes
uniform float outline;   // 0 to 1: how strongly edges are drawn

void main() {
    vec4 t = texture2DRect(tones, gl_TexCoord[0].st);
    vec4 s = texture2DRect(strokes, gl_TexCoord[1].st);
    float l = dot(t.rgb, vec3(0.299, 0.587, 0.114));
    float saturation = max(t.r, max(t.g, t.b)) - min(t.r, min(t.g, t.b));
    // Dark or colourful places get more strokes; the darkest a second hatch
    // across. A dash is drawn where its random number is below the density.
    float density = clamp((1.05 - l + 0.4 * saturation) * (0.4 + pressure), 0.0, 1.0);
    vec3 pencil = clamp(mix(vec3(l), t.rgb, 1.5) * (1.1 - 0.4 * pressure), 0.0, 1.0);

    vec3 paper = vec3(0.98, 0.96, 0.91);
    vec3 c = paper * mix(vec3(1.0), pencil, step(s.r, density) * s.g);
    c *= mix(vec3(1.0), pencil, step(s.b, density - 0.55) * s.a);
    float line = smoothstep(0.1, 0.4, t.a * 2.0 * outline);
    gl_FragColor = vec4(c * (1.0 - 0.75 * line), 1.0);
}
