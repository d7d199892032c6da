#version 120
#extension GL_ARB_texture_rectangle : enable
// Monochrome: the picture in shades of one colour, from black through the colour to white.
uniform sampler2DRect inputImage;
uniform vec3 inputColor;       // the colour of the mid-tones
uniform float inputIntensity;  // 0: the picture as it is, 1: all in the one colour

void main() {
    vec4 p = texture2DRect(inputImage, gl_TexCoord[0].st);
    vec3 c = p.rgb / max(p.a, 1.0 / 255.0);
    float l = dot(c, vec3(0.2126, 0.7152, 0.0722));
    // Shadows run from black to the colour, highlights from the colour to white.
    vec3 tinted = l < 0.5 ? inputColor * (2.0 * l) : mix(inputColor, vec3(1.0), 2.0 * l - 1.0);
    gl_FragColor = vec4(mix(c, tinted, inputIntensity) * p.a, p.a);
}
