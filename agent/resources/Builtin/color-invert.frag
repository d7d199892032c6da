#version 120
#extension GL_ARB_texture_rectangle : enable
// Color Invert: the picture's negative, every colour turned to its opposite, mixed in by inputAmount.
uniform sampler2DRect inputImage;
uniform float inputAmount;  // 0: the picture as it is, 1: its full negative

void main() {
    vec4 p = texture2DRect(inputImage, gl_TexCoord[0].st);
    vec3 c = p.rgb / max(p.a, 1.0 / 255.0);
    gl_FragColor = vec4(mix(c, 1.0 - c, inputAmount) * p.a, p.a);
}
